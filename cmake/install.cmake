# The libraries other projects build their own tests on: the harness, the
# TAP layer and libvfio with its drivers, installed as static libraries
# with their headers, a CMake package (find_package(plex) gives plex::tap,
# plex::harness, plex::vfio and plex::version) and pkg-config files
# (plex-tap, plex-harness, plex-vfio).
include_guard(GLOBAL)
include(CMakePackageConfigHelpers)

set(plex_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/plex)
set(plex_include_dir ${CMAKE_INSTALL_INCLUDEDIR}/plex)
set(plex_pc_dir ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# <plex/version.h>; the harness's and the TAP layer's headers are included
# by their own names ("harness.h"), from include/plex; libvfio's as
# <libvfio/...>.
set(plex_exported plex_version)
install(FILES ${PROJECT_BINARY_DIR}/include/plex/version.h DESTINATION ${plex_include_dir})
set_target_properties(plex_version PROPERTIES EXPORT_NAME version)
target_include_directories(plex_version INTERFACE $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)

if(TARGET harness)
  list(APPEND plex_exported tap harness_compare harness)
  set_target_properties(harness_compare PROPERTIES EXPORT_NAME compare)
  # Whole directories, so that every header there is installed.
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/harness/ DESTINATION ${plex_include_dir}
    FILES_MATCHING PATTERN "*.h" PATTERN tests EXCLUDE PATTERN bench EXCLUDE)
  # Installed names of our own, beside other projects' libtap.
  set_target_properties(tap PROPERTIES OUTPUT_NAME plex_tap)
  set_target_properties(harness PROPERTIES OUTPUT_NAME plex_harness)
  target_include_directories(harness_compare INTERFACE $<INSTALL_INTERFACE:${plex_include_dir}>)
  foreach(t tap harness)
    target_include_directories(${t} PUBLIC $<INSTALL_INTERFACE:${plex_include_dir}>)
  endforeach()
endif()
if(TARGET libvfio)
  list(APPEND plex_exported libvfio)
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/vfio/lib/include/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
    FILES_MATCHING PATTERN "*.h")
  set_target_properties(libvfio PROPERTIES EXPORT_NAME vfio)
  target_include_directories(libvfio PUBLIC $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
endif()

install(TARGETS ${plex_exported} EXPORT plex-targets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(EXPORT plex-targets NAMESPACE plex:: DESTINATION ${plex_cmake_dir})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/plex-config.cmake.in
  ${PROJECT_BINARY_DIR}/plex-config.cmake INSTALL_DESTINATION ${plex_cmake_dir})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/plex-config-version.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/plex-config.cmake ${PROJECT_BINARY_DIR}/plex-config-version.cmake
  DESTINATION ${plex_cmake_dir})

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
  install(FILES ${PROJECT_BINARY_DIR}/pkgconfig/${name}.pc DESTINATION ${plex_pc_dir})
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
