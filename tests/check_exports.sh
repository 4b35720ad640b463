#!/bin/sh
# Fails when the shared object exports anything but the documented interface.
set -eu
expected="QlVhdClose QlVhdCreate QlVhdFlush QlVhdGetSize QlVhdOpen QlVhdRead QlVhdWrite VHD_CHS_Calculation VHD_Checksum VHD_Init_Footer"
actual=$(nm -D --defined-only "$1" | awk '$2 ~ /^[TDBRVW]$/ {print $3}' | sort | tr '\n' ' ' | sed 's/ $//')
if [ "$actual" != "$expected" ]; then
  echo "exported: $actual"
  echo "expected: $expected"
  exit 1
fi
echo "exports ok: $actual"
