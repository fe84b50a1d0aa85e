# The Debian packages: `cpack -G DEB` in a build directory packs what
# `cmake --install` puts there, without building anything again. Configure
# with -DCMAKE_INSTALL_PREFIX=/usr for the Debian layout (README).
#   plex-selftests          the programs, plex-run, vfio-sim, vm-run
#   plex-selftests-dev      the static libraries, headers, CMake and
#                           pkg-config files (install component "dev")
#   plex-selftests-dbgsym   the programs' debug symbols; the programs in
#                           plex-selftests are stripped
include_guard(GLOBAL)

# Who answers for the packages. A release names a person or a list; a
# build for testing says that it is one, at an address that reaches no one.
set(plex_unreleased_maintainer "plex unreleased build <unreleased-build@plex.invalid>")
set(PLEX_PACKAGE_MAINTAINER "" CACHE STRING
  "the Debian packages' Maintainer, \"Name <address>\" (required with PLEX_PACKAGE_RELEASE)")
option(PLEX_PACKAGE_RELEASE "the packages are a release: a maintainer must be given" OFF)
set(PLEX_PACKAGE_REVISION 1 CACHE STRING "the Debian revision of the packages' version")
if(PLEX_PACKAGE_MAINTAINER STREQUAL "")
  if(PLEX_PACKAGE_RELEASE)
    message(FATAL_ERROR "PLEX_PACKAGE_RELEASE: give the maintainer with -DPLEX_PACKAGE_MAINTAINER=\"Name <address>\"")
  endif()
  set(PLEX_DEB_MAINTAINER ${plex_unreleased_maintainer})
elseif(NOT PLEX_PACKAGE_MAINTAINER MATCHES "^[^<>]+ <[^<>@ ]+@[^<>@ ]+>$")
  message(FATAL_ERROR "PLEX_PACKAGE_MAINTAINER \"${PLEX_PACKAGE_MAINTAINER}\" is not \"Name <address>\"")
else()
  set(PLEX_DEB_MAINTAINER ${PLEX_PACKAGE_MAINTAINER})
endif()

# Every package's documentation directory: the copyright and the
# changelog, compressed as Debian wants it (gzip -9n, no name or time).
# They and the lintian overrides go into the packages only, not into a
# plain `cmake --install`.
set(plex_deb_dir ${CMAKE_CURRENT_LIST_DIR}/debian)
set(plex_deb_build ${PROJECT_BINARY_DIR}/debian)
configure_file(${plex_deb_dir}/copyright ${plex_deb_build}/copyright @ONLY)
configure_file(${plex_deb_dir}/changelog.in ${plex_deb_build}/changelog @ONLY)
add_custom_command(OUTPUT ${plex_deb_build}/changelog.Debian.gz
  COMMAND gzip -9n -c ${plex_deb_build}/changelog > ${plex_deb_build}/changelog.Debian.gz
  DEPENDS ${plex_deb_build}/changelog VERBATIM)
add_custom_target(plex_deb_changelog ALL DEPENDS ${plex_deb_build}/changelog.Debian.gz)
foreach(pkg_component IN ITEMS "plex-selftests;Unspecified" "plex-selftests-dev;dev")
  list(GET pkg_component 0 pkg)
  list(GET pkg_component 1 component)
  install(FILES ${plex_deb_build}/copyright ${plex_deb_build}/changelog.Debian.gz
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${pkg} COMPONENT ${component} EXCLUDE_FROM_ALL)
  if(EXISTS ${plex_deb_dir}/${pkg}.lintian-overrides)
    install(FILES ${plex_deb_dir}/${pkg}.lintian-overrides
      DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides RENAME ${pkg}
      COMPONENT ${component} EXCLUDE_FROM_ALL)
  endif()
endforeach()

set(CPACK_PACKAGE_NAME plex-selftests)
set(CPACK_PACKAGE_VENDOR "plex")
# Each package's description begins with its own synopsis line; cpack
# would put CPACK_PACKAGE_DESCRIPTION_SUMMARY before each, so it is left
# at its default.
set(plex_deb_synopsis "self-tests of Linux kernel user-space interfaces")
set(CPACK_PACKAGE_DESCRIPTION "Self-test programs for the user-space interfaces of the Linux kernel:
VFIO device assignment with user-space DMA drivers, AF_UNIX and UDP
sockets, huge pages, procfs and file system checks, landlock trace events
and program-loader payloads. Each program reports in TAP 13; plex-run runs
them all, on real devices or on the simulated VFIO platform (vfio-sim).
The static libraries to write tests of one's own are in
plex-selftests-dev.")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${PLEX_PACKAGE_REVISION})
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${PLEX_DEB_MAINTAINER})

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL Unspecified dev)
set(CPACK_COMPONENTS_GROUPING IGNORE)

# The programs: they need libc, libuuid and libcap only (the C++ runtime
# is linked in); dpkg-shlibdeps gives the versions. vm-run boots its guest
# with what these give.
set(CPACK_DEBIAN_UNSPECIFIED_PACKAGE_NAME plex-selftests)
set(CPACK_DEBIAN_UNSPECIFIED_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_UNSPECIFIED_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_UNSPECIFIED_PACKAGE_RECOMMENDS "qemu-system-x86, busybox-static, cpio, kmod, xz-utils")
set(CPACK_DEBIAN_UNSPECIFIED_DESCRIPTION "${plex_deb_synopsis}
${CPACK_PACKAGE_DESCRIPTION}")
# Stripped: where the build has debug information (-g, as in
# RelWithDebInfo and Debug), it goes to plex-selftests-dbgsym; a build
# without it just strips the programs.
string(TOUPPER "${CMAKE_BUILD_TYPE}" plex_build_type)
if(" ${CMAKE_CXX_FLAGS} ${CMAKE_CXX_FLAGS_${plex_build_type}} " MATCHES " -g[0-9]* ")
  set(CPACK_DEBIAN_UNSPECIFIED_DEBUGINFO_PACKAGE ON)
  # Split with GNU binutils whatever the compiler: a clang build's
  # llvm-objcopy 14 refuses the static payload's relocations ("Link field
  # value 38 in section .rela.plt is not a symbol table").
  find_program(PLEX_GNU_OBJCOPY NAMES objcopy)
  if(PLEX_GNU_OBJCOPY)
    set(CPACK_OBJCOPY_EXECUTABLE ${PLEX_GNU_OBJCOPY})
  endif()
else()
  set(CPACK_STRIP_FILES ON)
endif()
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS OFF)
set(CPACK_POST_BUILD_SCRIPTS ${plex_deb_dir}/dbgsym-fixup.cmake)

# The libraries: static, so a consumer's link needs the development files
# of what they link (libvfio: libuuid).
set(plex_dev_depends "")
foreach(t IN LISTS plex_exported)
  get_target_property(libs ${t} INTERFACE_LINK_LIBRARIES)
  if("uuid" IN_LIST libs)
    list(APPEND plex_dev_depends uuid-dev)
  endif()
  if("cap" IN_LIST libs)
    list(APPEND plex_dev_depends libcap-dev)
  endif()
endforeach()
list(REMOVE_DUPLICATES plex_dev_depends)
list(JOIN plex_dev_depends ", " plex_dev_depends)
set(CPACK_DEBIAN_DEV_PACKAGE_NAME plex-selftests-dev)
set(CPACK_DEBIAN_DEV_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_ARCHITECTURE amd64)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "${plex_dev_depends}")
set(CPACK_DEBIAN_DEV_DESCRIPTION "${plex_deb_synopsis} (libraries)
The test harness (TEST, FIXTURE, checks, HARNESS_MAIN), the TAP 13 layer
and libvfio with its user-space DMA drivers, as static libraries with
their headers, a CMake package (find_package(plex)) and pkg-config files
(plex-tap, plex-harness, plex-vfio), to build tests of one's own that
report as the suite's programs do.")

set(CPACK_GENERATOR DEB)
include(CPack)
