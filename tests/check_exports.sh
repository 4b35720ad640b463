#!/bin/sh
# Fails when the shared object exports anything but the documented interface:
# the basic names and every function that qlvhd/qlvhd_ops.h declares.
set -eu
ops_header="$(dirname "$0")/../qlvhd/qlvhd_ops.h"
basic="QlVhdClose QlVhdCreate QlVhdFlush QlVhdGetSize QlVhdOpen QlVhdRead QlVhdWrite VHD_CHS_Calculation VHD_Checksum VHD_Init_Footer"
ops=$(grep -oE '^QLVHD_API [^(]*\(' "$ops_header" | sed -E 's/.*[ *]([A-Za-z_0-9]+)\($/\1/')
expected=$(printf '%s\n' $basic $ops | sort | tr '\n' ' ' | sed 's/ $//')
actual=$(nm -D --defined-only "$1" | awk '$2 ~ /^[TDBRVW]$/ {print $3}' | sort | tr '\n' ' ' | sed 's/ $//')
if [ "$actual" != "$expected" ]; then
  echo "exported: $actual"
  echo "expected: $expected"
  exit 1
fi
echo "exports ok: $actual"
