#!/usr/bin/env bash
# Builds the Windows DLL for 32-bit (win32, i686) and 64-bit (win64, x86_64) Windows with
# mingw-w64 and packs each into out/qlvhd-VERSION-win32.zip and out/qlvhd-VERSION-win64.zip:
# qlvhd.dll, its import libraries (qlvhd.lib for MSVC, libqlvhd.dll.a for mingw-w64), qlvhd.def,
# the command-line tool qlvhd.exe, the two public headers and README.md (docs/windows.md).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
bash scripts/setup-debian.sh
version=$(sed -n 's/^project(qlvhd VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
mkdir -p out
for pair in win32:i686 win64:x86_64; do
  name=${pair%%:*}
  arch=${pair##*:}
  build=$root/build-package-$arch
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQLVHD_TESTS=OFF \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-$arch.cmake" >/dev/null
  cmake --build "$build" -j "$(nproc)"
  OBJDUMP=$arch-w64-mingw32-objdump sh tests/check_exports.sh "$build/qlvhd.dll" >/dev/null
  stage=$build/zip/qlvhd-$version-$name
  rm -rf "$build/zip"
  mkdir -p "$stage/include/qlvhd"
  cp "$build/qlvhd.dll" "$build/qlvhd.lib" "$build/libqlvhd.dll.a" "$build/qlvhd.def" "$stage/"
  cp "$build/tools/qlvhd.exe" "$stage/"
  $arch-w64-mingw32-strip --strip-unneeded "$stage/qlvhd.dll"
  $arch-w64-mingw32-strip "$stage/qlvhd.exe"
  cp qlvhd/qlvhd.h qlvhd/qlvhd_ops.h "$stage/include/qlvhd/"
  cp docs/windows.md "$stage/README.md"
  zip_file=$root/out/qlvhd-$version-$name.zip
  rm -f "$zip_file"
  (cd "$build/zip" && zip -qrX "$zip_file" "qlvhd-$version-$name")
  echo "$zip_file"
done
