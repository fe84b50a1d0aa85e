# The Debian package: `cpack -G DEB` in a build directory packs what
# `cmake --install` puts there, without building anything again. Configure
# with -DCMAKE_INSTALL_PREFIX=/usr for the Debian layout (README).
include_guard(GLOBAL)

set(CPACK_PACKAGE_NAME plex-selftests)
set(CPACK_PACKAGE_VENDOR "plex")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "self-tests of Linux kernel user-space interfaces")
set(CPACK_PACKAGE_DESCRIPTION "Self-test programs for the user-space interfaces of the Linux kernel:
VFIO device assignment with user-space DMA drivers, AF_UNIX and UDP
sockets, huge pages, procfs and file system checks, landlock trace events
and program-loader payloads. Each program reports in TAP 13; plex-run runs
them all, on real devices or on the simulated VFIO platform (vfio-sim).
Also the harness, the TAP layer and libvfio as static libraries, for
writing tests of one's own.")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "plex developers <plex-devel@localhost>")
# The programs need libc, libuuid and libcap only (the C++ runtime is
# linked in); dpkg-shlibdeps gives the versions.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS OFF)
set(CPACK_GENERATOR DEB)
include(CPack)
