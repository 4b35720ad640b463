#!/bin/sh
# Runs a command (pytest on the binding) built with AddressSanitizer: Python
# itself is not instrumented, so the runtime is preloaded first (with
# libstdc++, whose exceptions ASan must intercept). Python leaks by design at
# exit, so leaks are only logged; any leak whose stack passes through the
# library or the binding fails the run, as does any other report.
# Usage: sanitized-pytest.sh LIBASAN LIBSTDCXX COMMAND...
set -eu
asan=$1
stdcxx=$2
shift 2
logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT
status=0
LD_PRELOAD="$asan:$stdcxx" ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=1:log_path=$logs/asan" \
  LSAN_OPTIONS=exitcode=0 "$@" || status=$?
for log in "$logs"/*; do
  [ -f "$log" ] || continue
  if grep -q "ERROR: AddressSanitizer" "$log"; then
    cat "$log" >&2
    status=1
  fi
  ours=$(awk '/leak of/ {block = $0; hit = 0; next}
              /^$/ {if (hit) print block; hit = 0}
              /\/qlvhd\/|\/vhd_cache\/|\/vhd_ops\/|\/qlos_win\/|\/python\/src\// {hit = 1}' "$log")
  if [ -n "$ours" ]; then
    echo "leaks through the library or the binding:" >&2
    cat "$log" >&2
    status=1
  fi
done
exit $status
