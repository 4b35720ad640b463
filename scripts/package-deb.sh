#!/usr/bin/env bash
# Builds the Debian packages (libqlvhd1, libqlvhd-dev, qlvhd, nbdkit-qlvhd-plugin and, with
# the binding, python3-qlvhd) on a fresh Debian 12 machine; they land in out/.
# Install them with: apt-get install ./out/*.deb
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup-debian.sh
cmake -S . -B build-deb -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr -DQLVHD_TESTS=OFF
cmake --build build-deb -j "$(nproc)"
rm -rf out
(cd build-deb && cpack -G DEB -B "$PWD/../out")
rm -rf out/_CPack_Packages
ls -1 out/*.deb
