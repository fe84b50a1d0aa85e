# Helpers shared by every directory.
#
# plex_name_sources(target): every source of the target is compiled with
# HARNESS_FILE set to its base name without extension, which is the file
# name the checks print.
function(plex_name_sources target)
  get_target_property(srcs ${target} SOURCES)
  foreach(src IN LISTS srcs)
    get_filename_component(stem ${src} NAME_WE)
    set_property(SOURCE ${src} TARGET_DIRECTORY ${target}
                 APPEND PROPERTY COMPILE_DEFINITIONS HARNESS_FILE="${stem}")
  endforeach()
endfunction()

# plex_install_tool_link(name): PLEX_PROGRAMS_DIR/name, a relative link to
# the command in bin/.
function(plex_install_tool_link name)
  install(CODE "
    set(dir \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${PLEX_PROGRAMS_DIR}\")
    file(MAKE_DIRECTORY \"\${dir}\")
    file(CREATE_LINK \"${PLEX_BIN_FROM_PROGRAMS}/${name}\" \"\${dir}/${name}\" SYMBOLIC)
    message(STATUS \"Installing: \${dir}/${name} -> ${PLEX_BIN_FROM_PROGRAMS}/${name}\")")
endfunction()

# plex_program(name SOURCES ... [LIBS ...] [TEST_ONLY] [TOOL]): one program
# of the suite; TEST_ONLY marks a program our tests use, which is not
# installed. The programs are installed to PLEX_PROGRAMS_DIR; a TOOL (a
# command people type: plex-run, vfio-bind, vfio-sim) goes to bin/ and is
# also linked from PLEX_PROGRAMS_DIR, where plex-run looks for the
# commands it drives.
# Programs are built without exceptions or RTTI and land in bin/ of the
# build tree so that tests and the runner find them in one place.
function(plex_program name)
  cmake_parse_arguments(P "TEST_ONLY;TOOL" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${P_SOURCES})
  target_link_libraries(${name} PRIVATE ${P_LIBS})
  target_compile_options(${name} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions>)
  # A test machine needs nothing but libc, libuuid and libcap: the C++
  # runtime goes into the program.
  target_link_options(${name} PRIVATE -static-libstdc++ -static-libgcc -Wl,-z,now)
  set_target_properties(${name} PROPERTIES
    RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bin)
  plex_name_sources(${name})
  if(P_TOOL)
    install(TARGETS ${name} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
    plex_install_tool_link(${name})
  elseif(NOT P_TEST_ONLY)
    install(TARGETS ${name} RUNTIME DESTINATION ${PLEX_PROGRAMS_DIR})
  endif()
endfunction()

# plex_gtest(name SOURCES ... [LIBS ...] [LABELS ...] [LOCKS ...]
#            [PROPERTIES k v ...]): a GoogleTest binary registered with CTest;
# PROPERTIES go to every test it holds, and so do LOCKS, the resources
# (system-wide state such as the huge-page pools) its tests take for
# themselves, as RESOURCE_LOCK. Tests find the suite's programs through
# PLEX_BIN (the build tree's bin/). Each test is labelled with its top
# directory and its binary's name besides LABELS, so that a build can run
# a part of them: ctest -L '^(harness|vfio|sim)$'.
function(plex_gtest name)
  cmake_parse_arguments(P "" "" "SOURCES;LIBS;LABELS;LOCKS;PROPERTIES" ${ARGN})
  add_executable(${name} ${P_SOURCES})
  target_link_libraries(${name} PRIVATE ${P_LIBS} GTest::gtest GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE
    PLEX_BIN="${PROJECT_BINARY_DIR}/bin"
    PLEX_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  plex_name_sources(${name})
  set(props ENVIRONMENT "PLEX_BIN=${PROJECT_BINARY_DIR}/bin")
  list(APPEND props ${P_PROPERTIES})
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
  # The labels and locks are lists, which the discovery's PROPERTIES cannot carry:
  # they are set once the discovered tests are known.
  file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  string(REGEX REPLACE "/.*" "" top "${rel}")
  set(labels_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake)
  file(WRITE ${labels_file} "if(${name}_TESTS)\n"
    "  set_tests_properties(\${${name}_TESTS} PROPERTIES LABELS \"${top};${name};${P_LABELS}\")\n")
  if(P_LOCKS)
    file(APPEND ${labels_file}
      "  set_tests_properties(\${${name}_TESTS} PROPERTIES RESOURCE_LOCK \"${P_LOCKS}\")\n")
  endif()
  file(APPEND ${labels_file} "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${labels_file})
endfunction()
