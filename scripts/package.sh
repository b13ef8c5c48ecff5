#!/usr/bin/env bash
# Builds the Debian package of the service:
# build-package/velkaro-api_VERSION_amd64.deb (a release build of the program
# without the tests, then CPack). Installs the build packages first when they
# are missing. PACKAGE_VERSION=1.0.1~rc1 gives the package another version
# (to rehearse an upgrade); BUILD_DIR another build folder. Prints the
# package's path, alone on standard output.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib/common.sh"

BUILD_DIR=${BUILD_DIR:-$VELKARO_ROOT/build-package}
install_packages $PACKAGE_PACKAGES
log "building the program (Release) in $BUILD_DIR"
VELKARO_TESTS=OFF build_service "$BUILD_DIR" Release velkaro-api >&2
cmake --build "$BUILD_DIR" --target package_docs >&2
version_args=()
[ -n "${PACKAGE_VERSION:-}" ] && version_args=(-D "CPACK_PACKAGE_VERSION=$PACKAGE_VERSION")
log "building the Debian package"
out=$(cd "$BUILD_DIR" && cpack -G DEB "${version_args[@]}")
deb=$(sed -n 's/^CPack: - package: \(.*\.deb\) generated\.$/\1/p' <<<"$out")
[ -f "$deb" ] || { echo "$out" >&2; log "cpack made no package"; exit 1; }
echo "$deb"
