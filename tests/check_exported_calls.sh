#!/bin/sh
# Fails when an exported operation that returns a record does not open with
# QlExportedCall (a failed check would then report an earlier call's error).
set -eu
root="$(dirname "$0")/.."
missing=$(awk '
  /^extern "C" QLVHD_API QlStatus / { name = $0; sub(/\(.*/, "", name); sub(/.* /, "", name); in_signature = 1 }
  in_signature && /\{$/ { in_signature = 0; expect = 1; next }
  expect { if ($0 !~ /^    const QlExportedCall exported_call;$/) print FILENAME ": " name; expect = 0 }
' "$root"/qlvhd/*.cpp "$root"/vhd_ops/*.cpp)
count=$(cat "$root"/qlvhd/*.cpp "$root"/vhd_ops/*.cpp | grep -c '^extern "C" QLVHD_API QlStatus ')
if [ -n "$missing" ]; then
  echo "exported operations that do not open with QlExportedCall:"
  echo "$missing"
  exit 1
fi
if [ "$count" -eq 0 ]; then
  echo "no exported operation found under $root"
  exit 1
fi
echo "exported calls ok: $count operations open with QlExportedCall"
