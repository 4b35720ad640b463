#!/usr/bin/env bash
# Installs what building and testing need on Debian 12 (run as root or with sudo).
set -euo pipefail
packages=(
  cmake ninja-build g++ pkg-config gzip
  libgtest-dev libgmock-dev libbenchmark-dev
  libcli11-dev nlohmann-json3-dev
  qemu-utils libvhdi-utils python3-libvhdi
  nbdkit nbdkit-plugin-dev libnbd-bin fio
  clang-14 libclang-rt-14-dev llvm-14
  pybind11-dev python3-dev python3-pytest python3-numpy
  scdoc man-db groff-base dpkg-dev file
  fuse3 nbdfuse python3-libnbd e2fsprogs bash-completion
  g++-mingw-w64-i686 g++-mingw-w64-x86-64 googletest wine wine64 wine32:i386 zip
  lighttpd libcurl4-gnutls-dev
  lighttpd-mod-openssl openssl python3-boto3
  qemu-system-x86
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  # wine32 (the 32-bit Windows build's tests) comes from the i386 architecture.
  if [[ " ${missing[*]} " == *" wine32:i386 "* ]] && ! dpkg --print-foreign-architectures | grep -qx i386; then
    "${sudo_cmd[@]}" dpkg --add-architecture i386
  fi
  "${sudo_cmd[@]}" apt-get update
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
fi
