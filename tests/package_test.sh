#!/usr/bin/env bash
# The Debian packages, used as an admin or a developer would use them: built with cpack from
# the build folder, unpacked into a fresh root, a C host built against the installed headers
# with pkg-config and with find_package(qlvhd), and the installed tool, plugin, man pages and
# completion run from there alone.
set -euo pipefail
build=$1
source=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

(cd "$build" && cpack -G DEB -B "$work/debs" > "$work/cpack.log") || { cat "$work/cpack.log"; fail "cpack"; }
packages=$(for deb in "$work"/debs/*.deb; do dpkg-deb -f "$deb" Package; done | sort | tr '\n' ' ')
expected="libqlvhd-dev libqlvhd1 nbdkit-qlvhd-plugin qlvhd "
if grep -q '^QLVHD_PYTHON:BOOL=ON' "$build/CMakeCache.txt" 2>/dev/null; then
  expected="libqlvhd-dev libqlvhd1 nbdkit-qlvhd-plugin python3-qlvhd qlvhd "
fi
[ "$packages" = "$expected" ] || fail "packages '$packages', expected '$expected'"
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
for deb in "$work"/debs/*.deb; do
  [ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "$deb: version is not $version"
done
dpkg-deb -f "$work"/debs/libqlvhd-dev_*.deb Depends | grep -q "libqlvhd1 (= $version)" || fail "libqlvhd-dev does not depend on libqlvhd1"
dpkg-deb -f "$work"/debs/nbdkit-qlvhd-plugin_*.deb Depends | grep -q nbdkit || fail "the plugin does not depend on nbdkit"

root=$work/root
for deb in "$work"/debs/*.deb; do dpkg-deb -x "$deb" "$root"; done
# The packages follow the build's install prefix (/usr for scripts/package-deb.sh).
tool=$(find "$root" -path '*/bin/qlvhd')
[ -n "$tool" ] || fail "no qlvhd tool installed"
prefix=$(dirname "$(dirname "$tool")")
pc=$(find "$root" -name qlvhd.pc)
[ -n "$pc" ] || fail "no qlvhd.pc installed"
libdir=$(dirname "$(dirname "$pc")")
soname=$(find "$libdir" -maxdepth 1 -name 'libqlvhd.so.1')
[ -n "$soname" ] || fail "no libqlvhd.so.1 in $libdir"

cat > "$work/host.c" <<'C'
#include <stdio.h>
#include <string.h>
#include <qlvhd/qlvhd.h>
#include <qlvhd/qlvhd_ops.h>

int main(int argc, char **argv) {
    QlVhdCreateParams params = {0};
    params.required_nonzero = 1;
    params.disk_type = 3;
    params.disk_sectors = 8192;
    params.block_sectors = 4096;
    QlStatus st = QlVhdCreate(argv[1], &params);
    if (st.code != 0) return 10;
    QlVhdOpenOptions options = {sizeof options, 4, 0, 0};
    QlVhdImage *image = NULL;
    st = QlVhdOpen(argv[1], &options, &image);
    unsigned char out[512], in[512];
    memset(out, 0x5a, sizeof out);
    if (st.code == 0) st = QlVhdWrite(image, out, 4096, sizeof out);
    if (st.code == 0) st = QlVhdRead(image, in, 4096, sizeof in);
    QlVhdClose(image);
    if (st.code != 0 || memcmp(in, out, sizeof in) != 0) return 11;
    printf("%s %s\n", argc > 2 ? argv[2] : "host", QlVhdVersion());
    return 0;
}
C
# pkg-config, with the installed file's own prefix moved under the fresh root.
flags=$(PKG_CONFIG_SYSROOT_DIR="$root" PKG_CONFIG_LIBDIR="$(dirname "$pc")" pkg-config --cflags --libs qlvhd)
cc -std=c99 -Wall -Werror "$work/host.c" -o "$work/host-pc" $flags
[ "$(LD_LIBRARY_PATH="$libdir" "$work/host-pc" "$work/a.vhd" pkg-config)" = "pkg-config $version" ] || fail "pkg-config host"

# Linked statically through pkg-config: the C program needs nothing of the package at run time.
static_flags=$(PKG_CONFIG_SYSROOT_DIR="$root" PKG_CONFIG_LIBDIR="$(dirname "$pc")" pkg-config --static --cflags --libs qlvhd)
grep -q -- '-lstdc++' <<< "$static_flags" || fail "pkg-config --static gives no C++ runtime: $static_flags"
cc -std=c99 -Wall -Werror -static "$work/host.c" -o "$work/host-static" $static_flags > "$work/static.log" 2>&1 \
  || { cat "$work/static.log"; fail "a C host linked statically through pkg-config"; }
[ "$(env -u LD_LIBRARY_PATH "$work/host-static" "$work/s.vhd" static)" = "static $version" ] || fail "static pkg-config host"
objdump -p "$work/host-static" | grep -q 'NEEDED' && fail "the static host still needs shared libraries"

mkdir "$work/cmake-host"
cp "$work/host.c" "$work/cmake-host/"
cat > "$work/cmake-host/CMakeLists.txt" <<'CM'
cmake_minimum_required(VERSION 3.20)
project(host C)
find_package(qlvhd REQUIRED)
add_executable(host host.c)
target_link_libraries(host PRIVATE qlvhd::qlvhd)
CM
cmake -S "$work/cmake-host" -B "$work/cmake-host/build" -Dqlvhd_DIR="$(dirname "$(find "$root" -name qlvhdConfig.cmake)")" > "$work/cmake.log" \
  || { cat "$work/cmake.log"; fail "find_package(qlvhd)"; }
cmake --build "$work/cmake-host/build" > "$work/cmake-build.log" || { cat "$work/cmake-build.log"; fail "cmake host"; }
[ "$(LD_LIBRARY_PATH="$libdir" "$work/cmake-host/build/host" "$work/b.vhd" cmake)" = "cmake $version" ] || fail "cmake host"
objdump -p "$work/cmake-host/build/host" | grep -q 'NEEDED *libqlvhd.so.1' || fail "the host does not link libqlvhd.so.1"

# CMake's static target from a C project: its interface brings the C++ runtime.
mkdir "$work/cmake-static"
cp "$work/host.c" "$work/cmake-static/"
sed 's/qlvhd::qlvhd)/qlvhd::qlvhd_static)/' "$work/cmake-host/CMakeLists.txt" > "$work/cmake-static/CMakeLists.txt"
cmake -S "$work/cmake-static" -B "$work/cmake-static/build" -Dqlvhd_DIR="$(dirname "$(find "$root" -name qlvhdConfig.cmake)")" \
  > "$work/cmake-static.log" || { cat "$work/cmake-static.log"; fail "find_package(qlvhd) for the static target"; }
cmake --build "$work/cmake-static/build" > "$work/cmake-static-build.log" 2>&1 \
  || { cat "$work/cmake-static-build.log"; fail "a C host linked with qlvhd::qlvhd_static"; }
[ "$(env -u LD_LIBRARY_PATH "$work/cmake-static/build/host" "$work/c.vhd" cmake-static)" = "cmake-static $version" ] \
  || fail "cmake static host"
objdump -p "$work/cmake-static/build/host" | grep -q 'NEEDED *libqlvhd' && fail "the static target's host needs libqlvhd"

# Every package carries its copyright file.
for deb in "$work"/debs/*.deb; do
  package=$(dpkg-deb -f "$deb" Package)
  copyright="$prefix/share/doc/$package/copyright"
  [ -f "$copyright" ] || fail "$package has no $copyright"
  head -n 1 "$copyright" | grep -q '^Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/$' \
    || fail "$copyright is not in Debian's copyright format"
done

# The installed tool, on the image the host made.
"$tool" info "$work/a.vhd" | grep -qi dynamic || fail "installed qlvhd info"
"$tool" check "$work/a.vhd" > /dev/null || fail "installed qlvhd check"
if "$tool" --help | grep -q -- --version; then
  "$tool" --version | grep -q "$version" || fail "qlvhd --version does not print $version"
fi

# The installed plugin serves the image.
plugin=$(find "$root" -name nbdkit-qlvhd-plugin.so)
size=$(nbdkit -U - "$plugin" file="$work/a.vhd" --run 'nbdinfo --size "$uri"')
[ "$size" = $((8192 * 512)) ] || fail "installed plugin served $size bytes"

# The installed filter, in nbdkit's filter folder, decodes the image that the file plugin serves.
filter=$(find "$root" -path '*/nbdkit/filters/nbdkit-qlvhd-filter.so')
[ -n "$filter" ] || fail "nbdkit-qlvhd-plugin holds no filter in nbdkit's filter folder"
size=$(nbdkit -U - --filter="$filter" file "$work/a.vhd" --run 'nbdinfo --size "$uri"')
[ "$size" = $((8192 * 512)) ] || fail "installed filter served $size bytes"

# The installed Python module reads the image the host made.
if [[ $expected == *python3-qlvhd* ]]; then
  module=$(find "$root" -name 'qlvhd*.so' -path '*-packages/*')
  [ -n "$module" ] || fail "python3-qlvhd holds no module"
  read_back=$(PYTHONPATH=$(dirname "$module") LD_LIBRARY_PATH="$libdir" /usr/bin/python3 -c '
import sys, qlvhd
with qlvhd.open(sys.argv[1]) as image:
    print(image.size, image.read(4096, 512) == b"\x5a" * 512)' "$work/a.vhd")
  [ "$read_back" = "$((8192 * 512)) True" ] || fail "installed python module read: $read_back"
fi

# Man pages render without warnings, and the tool's page has a section for every command.
for page in "$prefix"/share/man/man1/qlvhd.1.gz "$prefix"/share/man/man1/nbdkit-qlvhd-plugin.1.gz \
    "$prefix"/share/man/man1/nbdkit-qlvhd-filter.1.gz; do
  [ -f "$page" ] || fail "missing $page"
  warnings=$(MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)
  [ -z "$warnings" ] || fail "$page: $warnings"
done
manual=$(MANWIDTH=200 man -l "$prefix/share/man/man1/qlvhd.1.gz" 2>/dev/null)
# What the page refers to is installed with it.
grep -q 'share/doc/qlvhd/cli.md' <<< "$manual" || fail "qlvhd(1) does not say where the CLI guide is"
grep -q 'docs/cli.md' <<< "$manual" && fail "qlvhd(1) points into the source tree"
[ -f "$prefix/share/doc/qlvhd/cli.md" ] || fail "the CLI guide that qlvhd(1) points to is not installed"
commands=$("$tool" --help | awk 'tolower($0) ~ /^subcommands:/ {on = 1; next} on && /^  [a-z]/ {print $1}')
[ -n "$commands" ] || fail "no commands in qlvhd --help"
for command in $commands; do
  grep -qE "^   $command( |$)" <<< "$manual" || fail "qlvhd(1) has no section for '$command'"
done

# Completion: commands, a command's options, a file name, and the values each option takes
# (create makes no raw image, so its --type offers none).
completion="$prefix/share/bash-completion/completions/qlvhd"
answers=$(PATH="$prefix/bin:$PATH" bash -c '
  source "$1"; cd "$2"
  COMP_WORDS=(qlvhd com); COMP_CWORD=1; _qlvhd; echo "${COMPREPLY[*]}"
  COMP_WORDS=(qlvhd convert --ty); COMP_CWORD=2; _qlvhd; echo "${COMPREPLY[*]}"
  COMP_WORDS=(qlvhd info a.v); COMP_CWORD=2; _qlvhd; echo "${COMPREPLY[*]}"
  COMP_WORDS=(qlvhd create --type ""); COMP_CWORD=3; _qlvhd; echo "${COMPREPLY[*]}"
  COMP_WORDS=(qlvhd convert --type ""); COMP_CWORD=3; _qlvhd; echo "${COMPREPLY[*]}"
  COMP_WORDS=(qlvhd convert -O ""); COMP_CWORD=3; _qlvhd; echo "${COMPREPLY[*]}"
  COMP_WORDS=(qlvhd check -r ""); COMP_CWORD=3; _qlvhd; echo "${COMPREPLY[*]}"' _ "$completion" "$work")
first=$(head -n 1 <<<"$answers" | tr ' ' '\n' | sort | tr '\n' ' ')
[ "$first" = "commit compact compare " ] &&
  [ "$(tail -n +2 <<<"$answers")" = $'--type\na.vhd\nfixed dynamic\nraw fixed dynamic\nvpc raw\nall leaks' ] \
  || fail "completion answered: $answers"
echo "packages ok: $packages(version $version)"
