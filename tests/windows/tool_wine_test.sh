#!/usr/bin/env bash
# qlvhd.exe under wine against the Linux build's qlvhd: every command that needs no nbdkit, on
# Windows paths (a drive letter of wine's Z: mapping, a relative path, forward slashes); what the
# exe writes must read byte for byte the same through the Linux tool, and the other way round.
# Usage: tool_wine_test.sh QLVHD_EXE LINUX_QLVHD (WINEPREFIX as the caller set it up).
set -euo pipefail
exe=$(realpath "$1")
linux=$(realpath "$2")
work=$(mktemp -d "${TMPDIR:-/tmp}/qlvhd-tool-wine.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"
# The folder as Windows names it under wine: Z:\tmp\...
win=$(winepath -w "$work")
slash=${win//\\//}

win_tool() { timeout 300 wine "$exe" "$@"; }
fail() {
  echo "FAIL: $*" >&2
  exit 1
}
step() { echo "-- $*"; }
# Runs the command and checks its exit status.
expect_status() {
  local want=$1
  shift
  local got=0
  "$@" >"$work/out.txt" 2>"$work/err.txt" || got=$?
  [ "$got" -eq "$want" ] || fail "$* gave $got, not $want: $(cat "$work/out.txt" "$work/err.txt")"
}
json_field() { python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))[sys.argv[2]])' "$1" "$2"; }

python3 -c 'import os,sys; d=bytearray(os.urandom(4 << 20)); d[1<<20:3<<20]=bytes(2<<20); sys.stdout.buffer.write(d)' >disk.raw
head -c 300000 /dev/urandom >data.bin

step "create: dynamic by a drive-letter path, fixed by a relative one, differencing with forward slashes"
win_tool create "$win\\dyn.vhd" 16M >/dev/null
win_tool create --type fixed fixed.vhd 8M >/dev/null
win_tool create --parent "$slash/dyn.vhd" "$slash/child.vhd" >/dev/null
expect_status 0 "$linux" check dyn.vhd
expect_status 0 "$linux" check fixed.vhd
expect_status 0 "$linux" check child.vhd
"$linux" info --json fixed.vhd >fixed.json
[ "$(json_field fixed.json kind)" = fixed ] || fail "fixed.vhd is $(json_field fixed.json kind)"

step "write, then read back through both tools"
win_tool write child.vhd 12345 <data.bin
win_tool read child.vhd 12345 300000 >back.bin
cmp data.bin back.bin || fail "qlvhd.exe read gives other bytes than it wrote"
"$linux" read child.vhd 12345 300000 | cmp - data.bin || fail "the Linux tool reads other bytes than qlvhd.exe wrote"
# Standard input is a file here, so its length is known: an input that runs past the end is refused whole.
cp child.vhd child-before.vhd
expect_status 1 win_tool write child.vhd $((16 * 1048576 - 1000)) <data.bin
grep -q "nothing was written" err.txt || fail "write past the end says: $(cat err.txt)"
cmp child.vhd child-before.vhd || fail "a refused write changed the image"

step "a raw disk beyond 4 GiB: 64-bit offsets also in the 32-bit build"
truncate -s 6G big.raw
win_tool write big.raw $((5 << 30)) <data.bin
win_tool read big.raw $((5 << 30)) 300000 | cmp - data.bin || fail "qlvhd.exe reads other bytes at 5 GiB"
cmp <(dd if=big.raw bs=1M skip=5120 count=1 status=none | head -c 300000) data.bin || fail "the bytes did not land at 5 GiB"
rm big.raw

step "info --json"
win_tool info --json child.vhd >child.json
[ "$(json_field child.json kind)" = differencing ] || fail "info calls child.vhd $(json_field child.json kind)"
[ "$(json_field child.json virtual_size)" = 16777216 ] || fail "info gives child.vhd $(json_field child.json virtual_size) bytes"

step "check: 0 on a clean image, 2 on a damaged one; repair"
expect_status 0 win_tool check child.vhd
cp dyn.vhd damaged.vhd
# The dynamic header's checksum (file offset 512 + 36) no longer fits its bytes.
printf '\xff\xff\xff\xff' | dd of=damaged.vhd bs=1 seek=548 conv=notrunc status=none
expect_status 2 "$linux" check damaged.vhd
expect_status 2 win_tool check damaged.vhd
cp damaged.vhd linux-repaired.vhd
"$linux" repair linux-repaired.vhd >/dev/null
expect_status 0 win_tool repair damaged.vhd
cmp damaged.vhd linux-repaired.vhd || fail "qlvhd.exe repairs otherwise than the Linux tool"

step "convert raw to VHD and back, byte-exact against the Linux tool"
win_tool convert --type dynamic disk.raw win.vhd
"$linux" convert --type dynamic disk.raw linux.vhd
win_tool convert --type raw linux.vhd from-linux.raw
"$linux" convert --type raw win.vhd from-win.raw
cmp disk.raw from-linux.raw || fail "qlvhd.exe converts the Linux tool's VHD into other bytes"
cmp disk.raw from-win.raw || fail "the Linux tool reads other bytes from qlvhd.exe's VHD"
win_tool convert --type fixed disk.raw win-fixed.vhd
"$linux" convert --type fixed disk.raw linux-fixed.vhd
# A fixed image is the disk and a footer: all but the footer is the same file.
cmp -n $((4 << 20)) win-fixed.vhd linux-fixed.vhd || fail "the fixed images' disks differ"
win_tool convert --type raw child.vhd - >stream.raw
"$linux" convert --type raw child.vhd linux-child.raw
cmp stream.raw linux-child.raw || fail "convert to standard output differs from the Linux tool's raw file"
expect_status 0 win_tool compare disk.raw win.vhd
# Standard input (a pipe) into a name outside the ANSI code page, with a blank in it.
win_tool convert --type dynamic - "$win\\dïsk ñame.vhd" <disk.raw
"$linux" convert --type raw "dïsk ñame.vhd" from-stdin.raw
cmp disk.raw from-stdin.raw || fail "convert from standard input wrote other bytes"
[ "$(ls -A | grep -c qlvhd-stream)" = 0 ] || fail "convert from standard input left its spool file: $(ls -A)"

step "map"
win_tool map --json win.vhd >win-map.json
"$linux" map --json win.vhd >linux-map.json
cmp win-map.json linux-map.json || fail "qlvhd.exe maps otherwise than the Linux tool"

step "discard"
win_tool discard win.vhd 0 1M >/dev/null
"$linux" read win.vhd 0 1048576 | cmp - <(head -c 1048576 /dev/zero) || fail "the discarded range does not read as zeros"

step "commit"
win_tool commit child.vhd >/dev/null
"$linux" read dyn.vhd 12345 300000 | cmp - data.bin || fail "the commit did not put the data into the parent"

step "resize and compact"
win_tool resize dyn.vhd 32M >/dev/null
"$linux" info --json dyn.vhd >dyn.json
[ "$(json_field dyn.json virtual_size)" = 33554432 ] || fail "resize left $(json_field dyn.json virtual_size) bytes"
win_tool compact dyn.vhd >/dev/null
expect_status 0 "$linux" check dyn.vhd
"$linux" read dyn.vhd 12345 300000 | cmp - data.bin || fail "compact changed the disk"

step "set-parent after the parent moved"
"$linux" create --parent dyn.vhd child2.vhd >/dev/null
mkdir moved
mv dyn.vhd moved/base.vhd
win_tool set-parent child2.vhd "moved\\base.vhd" >/dev/null
"$linux" read child2.vhd 12345 300000 | cmp - data.bin || fail "the relinked child does not read its parent"

step "mount and unmount refused"
expect_status 1 win_tool mount child2.vhd moved
grep -q "not supported on Windows" err.txt || fail "mount says: $(cat err.txt)"
expect_status 1 win_tool unmount moved

echo "qlvhd.exe: all steps passed"
