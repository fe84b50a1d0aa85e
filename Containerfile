# The suite in a container: the first stage builds the Debian package from
# this tree, the second is a plain bookworm with only that package.
#
#   podman build -t plex -f Containerfile .
#   podman run --rm plex                      # unprivileged: see below
#   podman run --rm --privileged plex         # as on the host, near enough
#   podman run --rm plex plex-run --list      # any plex-run command line
#
# Unprivileged (the default of podman and docker), the container shares
# the host's kernel but may not change it: net, the simulated VFIO
# platform, and the checks of the fs and exec groups that need no
# privilege run; what needs the host's root (the huge-page pools and SysV
# limits, tracefs, mounts, /dev/vfio and real devices) is reported as
# skipped with its reason. --privileged (or root in a VM) also runs mm,
# tracing and the mount checks, changing the host's pools and limits for
# the run and putting them back. Real VFIO devices need them bound to
# vfio-pci on the host and passed in: --device /dev/vfio/vfio --device
# /dev/vfio/GROUP, and plex-run --device BDF.
# scripts/check-container builds the same runtime root with mmdebstrap
# and runs the suite in it as an unprivileged user.

# The base images by their short names; give others with --build-arg.
ARG BUILD_IMAGE=debian:bookworm
ARG RUN_IMAGE=debian:bookworm-slim

FROM ${BUILD_IMAGE} AS build
RUN apt-get update && apt-get install -y --no-install-recommends \
        build-essential cmake g++ pkg-config uuid-dev libcap-dev dpkg-dev file \
    && rm -rf /var/lib/apt/lists/*
COPY . /src
RUN cmake -S /src -B /build -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
        -DCMAKE_INSTALL_PREFIX=/usr \
    && cmake --build /build -j"$(nproc)" \
    && cd /build && cpack -G DEB -B /build/deb >/dev/null \
    && mv /build/deb/plex-selftests_*_amd64.deb /plex-selftests.deb

FROM ${RUN_IMAGE}
COPY --from=build /plex-selftests.deb /tmp/
RUN apt-get update && apt-get install -y --no-install-recommends /tmp/plex-selftests.deb \
    && rm -rf /var/lib/apt/lists/* /tmp/plex-selftests.deb
CMD ["plex-run", "--junit", "/tmp/plex-junit.xml"]
