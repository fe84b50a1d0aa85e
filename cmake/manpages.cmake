# Manual pages for the commands, made from each command's --help by
# help2man, so the page and the help cannot drift apart: a command's
# --help is the one source of both. Without help2man there are no pages
# (the build says so); the package build needs it.
find_program(PLEX_HELP2MAN help2man)
# The day of this version, for the pages' date (reproducible builds).
set(PLEX_RELEASE_EPOCH 1798934400) # 2027-01-03
# command, the line under NAME
set(plex_man_pages
  "plex-run|run the suite's self-test programs, isolated and time-limited, as one TAP stream"
  "vfio-bind|bind PCI devices to vfio-pci for the suite, and give them back"
  "vfio-sim|run a program on the simulated VFIO platform"
  "vm-run|run a command in a throw-away guest with an emulated IOMMU")
if(NOT PLEX_HELP2MAN)
  message(STATUS "help2man not found: no manual pages")
  return()
endif()
include(GNUInstallDirs)
set(plex_man_files)
set(plex_man_installed)
foreach(entry IN LISTS plex_man_pages)
  string(REPLACE "|" ";" entry "${entry}")
  list(GET entry 0 command)
  list(GET entry 1 summary)
  if(TARGET ${command})
    set(program $<TARGET_FILE:${command}>)
    set(depends ${command})
  elseif(EXISTS ${PROJECT_BINARY_DIR}/bin/${command})
    set(program ${PROJECT_BINARY_DIR}/bin/${command})
    set(depends ${program})
  else()
    continue()
  endif()
  set(page ${PROJECT_BINARY_DIR}/man/${command}.1)
  # The date of the page is the version's, not the build's; installed
  # compressed as Debian wants it (gzip -9n: no name, no time).
  add_custom_command(OUTPUT ${page} ${page}.gz
    COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/man
    COMMAND ${CMAKE_COMMAND} -E env SOURCE_DATE_EPOCH=${PLEX_RELEASE_EPOCH}
            ${PLEX_HELP2MAN} --no-info --no-discard-stderr --name=${summary}
            --output=${page} ${program}
    COMMAND gzip -9n -f -k ${page}
    DEPENDS ${depends}
    COMMENT "Manual page of ${command}"
    VERBATIM)
  list(APPEND plex_man_files ${page})
  list(APPEND plex_man_installed ${page}.gz)
endforeach()
add_custom_target(plex_man_pages ALL DEPENDS ${plex_man_files})
install(FILES ${plex_man_installed} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
if(BUILD_TESTING)
  add_test(NAME manual_pages_read_without_warnings
    COMMAND ${PROJECT_SOURCE_DIR}/cmake/tests/manpages ${plex_man_files})
  set_tests_properties(manual_pages_read_without_warnings PROPERTIES LABELS build)
endif()
