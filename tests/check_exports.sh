#!/bin/sh
# Fails when the shared object exports anything but the documented interface
# (the basic names and every function that qlvhd/qlvhd_ops.h declares), when
# an exported name lacks the symbol version, or when the SONAME is not the
# one the package libqlvhd1 is named after. A .dll (Windows) is checked by its export table.
set -eu
ops_header="$(dirname "$0")/../qlvhd/qlvhd_ops.h"
basic="QlVhdClose QlVhdCreate QlVhdFlush QlVhdGetSize QlVhdOpen QlVhdRead QlVhdWrite VHD_CHS_Calculation VHD_Checksum VHD_Init_Footer"
ops=$(grep -oE '^QLVHD_API [^(]*\(' "$ops_header" | sed -E 's/.*[ *]([A-Za-z_0-9]+)\($/\1/')
expected=$(printf '%s\n' $basic $ops | sort | tr '\n' ' ' | sed 's/ $//')
case "$1" in
*.dll)
  # A Windows DLL: the names of its export table (OBJDUMP: the cross objdump), nothing else to check.
  actual=$(${OBJDUMP:-objdump} -p "$1" | awk '/\[Ordinal\/Name Pointer\] Table/ {on = 1; next} on && NF == 0 {on = 0} on {print $NF}' | sort | tr '\n' ' ' | sed 's/ $//')
  if [ "$actual" != "$expected" ]; then
    echo "exported: $actual"
    echo "expected: $expected"
    exit 1
  fi
  echo "exports ok: $actual ($(basename "$1"))"
  exit 0
  ;;
esac
symbols=$(nm -D --defined-only "$1" | awk '$2 ~ /^[TDBRVW]$/ {print $3}')
actual=$(printf '%s\n' $symbols | sed 's/@.*//' | sort | tr '\n' ' ' | sed 's/ $//')
if [ "$actual" != "$expected" ]; then
  echo "exported: $actual"
  echo "expected: $expected"
  exit 1
fi
unversioned=$(printf '%s\n' $symbols | grep -v '@@QLVHD_1$' || true)
if [ -n "$unversioned" ]; then
  echo "without the symbol version QLVHD_1: $unversioned"
  exit 1
fi
soname=$(readelf -d "$1" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
if [ "$soname" != "libqlvhd.so.1" ]; then
  echo "SONAME: '$soname', expected libqlvhd.so.1"
  exit 1
fi
echo "exports ok: $actual (QLVHD_1, $soname)"
