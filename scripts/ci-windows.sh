#!/usr/bin/env bash
# Cross-builds the library, qlvhd.dll, qlvhd.exe and the library's tests for 32-bit (i686) and 64-bit
# (x86_64) Windows with mingw-w64, checks the DLL's exports, and runs the tests under wine in a
# wine prefix of its own (a temporary folder, removed afterwards). wine stands in for Windows:
# where it is known to differ, the tests say so.
# Environment: JOBS (default nproc), QLVHD_WINDOWS_ARCHES (default "i686 x86_64").
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
jobs=${JOBS:-$(nproc)}
arches=${QLVHD_WINDOWS_ARCHES:-i686 x86_64}

export WINEDEBUG=-all
WINEPREFIX=$(mktemp -d "${TMPDIR:-/tmp}/qlvhd-wine.XXXXXX")
export WINEPREFIX
# The prefix's own wineserver ends with it.
trap 'wineserver -k >/dev/null 2>&1 || true; rm -rf "$WINEPREFIX"' EXIT
timeout 300 wine wineboot --init >/dev/null 2>&1

for arch in $arches; do
  echo "== Windows $arch"
  build=$root/build-win-$arch
  cmake -S "$root" -B "$build" -G Ninja -DQLVHD_WERROR=ON -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-$arch.cmake" >/dev/null
  cmake --build "$build" -j "$jobs"
  ctest --test-dir "$build" --output-on-failure -j "$jobs" --timeout 900
done

# Images across builds, both ways: the Linux build makes its images, each Windows build reads
# them and makes its own, and the Linux build reads those. The Linux test comes from the main
# build when there is one, else from a small build of its own.
echo "== images across builds"
linux_build=$root/build
if [ ! -f "$linux_build/CMakeCache.txt" ]; then
  linux_build=$root/build-win-interop
  cmake -S "$root" -B "$linux_build" -G Ninja -DQLVHD_WERROR=ON -DQLVHD_TOOLS=ON -DQLVHD_NBDKIT=OFF \
    -DQLVHD_PYTHON=OFF >/dev/null
fi
cmake --build "$linux_build" -j "$jobs" --target cross_platform_test qlvhd_cli
interop=$(mktemp -d "${TMPDIR:-/tmp}/qlvhd-interop.XXXXXX")
trap 'wineserver -k >/dev/null 2>&1 || true; rm -rf "$WINEPREFIX" "$interop"' EXIT
cross() { timeout 600 "$@" --gtest_brief=1; }
QLVHD_INTEROP_DIR=$interop cross "$linux_build/tests/cross_platform_test"
for arch in $arches; do
  QLVHD_INTEROP_DIR=$(winepath -w "$interop") cross wine "$root/build-win-$arch/tests/windows/cross_platform_test.exe"
done
QLVHD_INTEROP_DIR=$interop cross "$linux_build/tests/cross_platform_test"

# The tool: each build's qlvhd.exe against the Linux one, images and raw disks both ways.
echo "== qlvhd.exe"
for arch in $arches; do
  echo "-- Windows $arch"
  bash "$root/tests/windows/tool_wine_test.sh" "$root/build-win-$arch/tools/qlvhd.exe" "$linux_build/tools/qlvhd"
done
