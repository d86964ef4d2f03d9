# The quillon-workload image: the two programs and their shared libraries on
# an empty base, run as the unprivileged user 65532.
#
#   docker build -t registry.quillon.dev/quillon-workload:0.1.0 .
#
# The build stage uses the project's own scripts: tools/setup.sh installs the
# Debian packages, deploy/image/build-release.sh builds the programs (the
# Release build that the node tests and the demo pack too),
# deploy/image/make-rootfs.sh gathers them with exactly the libraries they
# load. tests/deploy/image_check.sh checks these steps on a machine without
# a container engine.

FROM debian:12-slim AS build
# ON: a FIPS-only build (see README, "FIPS 140"); the image then needs the
# operator's validated fips.so and OpenSSL configuration (OPENSSL_CONF,
# OPENSSL_MODULES), mounted or added in a later stage.
ARG QUILLON_FIPS_ONLY=OFF
WORKDIR /src
COPY tools/setup.sh tools/debsrc.sh tools/
RUN tools/setup.sh
# The lean static libcurl (deploy/image/build-release.sh finds it cached).
COPY tools/curl/ensure tools/curl/
RUN tools/curl/ensure
COPY . .
RUN deploy/image/build-release.sh /build -DQUILLON_FIPS_ONLY="$QUILLON_FIPS_ONLY" \
 && deploy/image/make-rootfs.sh /build /rootfs

FROM scratch
COPY --from=build /rootfs/ /
USER 65532:65532
ENTRYPOINT ["/usr/local/bin/quillon-workload"]
