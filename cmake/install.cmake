# The libraries other projects build their own tests on: the harness, the
# TAP layer and libvfio with its drivers, installed as static libraries
# with their headers, a CMake package (find_package(plex) gives plex::tap,
# plex::harness, plex::vfio and plex::version) and pkg-config files
# (plex-tap, plex-harness, plex-vfio). All of it is the install component
# "dev" (the -dev package).
include_guard(GLOBAL)
include(CMakePackageConfigHelpers)

set(plex_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/plex)
set(plex_include_dir ${CMAKE_INSTALL_INCLUDEDIR}/plex)
set(plex_pc_dir ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# <plex/version.h>; the harness's and the TAP layer's headers are included
# by their own names ("harness.h"), from include/plex; libvfio's as
# <libvfio/...>.
set(plex_exported plex_version)
install(FILES ${PROJECT_BINARY_DIR}/include/plex/version.h DESTINATION ${plex_include_dir}
  COMPONENT dev)
set_target_properties(plex_version PROPERTIES EXPORT_NAME version)

if(TARGET harness)
  list(APPEND plex_exported tap harness)
  # Whole directories, so that every header there is installed.
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/harness/ DESTINATION ${plex_include_dir}
    COMPONENT dev FILES_MATCHING PATTERN "*.h" PATTERN tests EXCLUDE PATTERN bench EXCLUDE)
  # Installed names of our own, beside other projects' libtap.
  set_target_properties(tap PROPERTIES OUTPUT_NAME plex_tap)
  set_target_properties(harness PROPERTIES OUTPUT_NAME plex_harness)
endif()
if(TARGET libvfio)
  list(APPEND plex_exported libvfio)
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/vfio/lib/include/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
    COMPONENT dev FILES_MATCHING PATTERN "*.h")
  set_target_properties(libvfio PROPERTIES EXPORT_NAME vfio)
endif()

# With them go the libraries of our own they link (helper libraries the
# directories add, INTERFACE ones included).
function(plex_link_closure out)
  set(todo ${ARGN})
  set(seen "")
  while(todo)
    list(POP_FRONT todo t)
    if(t IN_LIST seen)
      continue()
    endif()
    list(APPEND seen ${t})
    get_target_property(libs ${t} INTERFACE_LINK_LIBRARIES)
    foreach(lib IN LISTS libs)
      string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" lib "${lib}")
      if(TARGET ${lib})
        get_target_property(imported ${lib} IMPORTED)
        if(NOT imported)
          list(APPEND todo ${lib})
        endif()
      endif()
    endforeach()
  endwhile()
  set(${out} ${seen} PARENT_SCOPE)
endfunction()
plex_link_closure(plex_exported ${plex_exported})

# Include directories of the source and build trees are the build's own;
# installed, the headers are in include/ and include/plex.
foreach(t IN LISTS plex_exported)
  get_target_property(dirs ${t} INTERFACE_INCLUDE_DIRECTORIES)
  set(kept "")
  foreach(dir IN LISTS dirs)
    if(dir MATCHES "^\\$<")
      list(APPEND kept "${dir}")
    elseif(dir)
      list(APPEND kept "$<BUILD_INTERFACE:${dir}>")
    endif()
  endforeach()
  list(APPEND kept "$<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>"
    "$<INSTALL_INTERFACE:${plex_include_dir}>")
  set_property(TARGET ${t} PROPERTY INTERFACE_INCLUDE_DIRECTORIES "${kept}")
endforeach()

install(TARGETS ${plex_exported} EXPORT plex-targets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev)
install(EXPORT plex-targets NAMESPACE plex:: DESTINATION ${plex_cmake_dir} COMPONENT dev)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/plex-config.cmake.in
  ${PROJECT_BINARY_DIR}/plex-config.cmake INSTALL_DESTINATION ${plex_cmake_dir})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/plex-config-version.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/plex-config.cmake ${PROJECT_BINARY_DIR}/plex-config-version.cmake
  DESTINATION ${plex_cmake_dir} COMPONENT dev)

# pkg-config: paths relative to the .pc file's prefix, so that an
# installed tree may be moved.
file(RELATIVE_PATH plex_pc_prefix_rel ${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig ${CMAKE_INSTALL_PREFIX})
function(plex_pc name description requires libs cflags)
  file(WRITE ${PROJECT_BINARY_DIR}/pkgconfig/${name}.pc
"prefix=\${pcfiledir}/${plex_pc_prefix_rel}
libdir=\${prefix}/${CMAKE_INSTALL_LIBDIR}
includedir=\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}

Name: ${name}
Description: ${description}
Version: ${PROJECT_VERSION}
Requires: ${requires}
Libs: -L\${libdir} ${libs}
Cflags: ${cflags}
")
  install(FILES ${PROJECT_BINARY_DIR}/pkgconfig/${name}.pc DESTINATION ${plex_pc_dir}
    COMPONENT dev)
endfunction()
if(TARGET harness)
  plex_pc(plex-tap "plex TAP 13 reporting layer" "" "-lplex_tap" "-I\${includedir}/plex")
  plex_pc(plex-harness "plex test harness (TEST, FIXTURE, checks, HARNESS_MAIN)" "plex-tap"
    "-lplex_harness" "-I\${includedir}/plex")
endif()
if(TARGET libvfio)
  plex_pc(plex-vfio "plex libvfio: VFIO devices, IOMMU modes and user-space DMA drivers" ""
    "-lvfio -luuid -pthread" "-I\${includedir} -I\${includedir}/plex -pthread")
endif()
# The example of a test program on the installed libraries, with the
# CMake project that builds it, for the users of the -dev package.
if(TARGET harness AND TARGET libvfio)
  install(FILES ${PROJECT_SOURCE_DIR}/cmake/tests/consumer/CMakeLists.txt
                ${PROJECT_SOURCE_DIR}/cmake/tests/consumer/consumer.cpp
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/plex-selftests-dev/examples/consumer
    COMPONENT dev)
endif()
