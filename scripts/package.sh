#!/usr/bin/env bash
# Builds the Debian packages quelm, libquelm1, libquelm-dev and python3-quelm from this
# source tree into build-package/ (or $BUILD_DIR), for installation under /usr:
#   scripts/package.sh            then   apt install ./build-package/*.deb
set -euo pipefail

cd "$(dirname "${BASH_SOURCE[0]}")/.."
scripts/deps.sh dpkg-dev fakeroot gzip
build=${BUILD_DIR:-build-package}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
  -DQUELM_BUILD_TESTS=OFF -DQUELM_COMPRESS_MANUALS=ON -DQUELM_BUILD_PYTHON=ON >/dev/null
cmake --build "$build" -j "${JOBS:-$(nproc)}"
rm -f "$build"/*.deb
(cd "$build" && cpack -G DEB >/dev/null)
ls "$build"/*.deb
