#!/usr/bin/env bash
# Builds the libFuzzer targets with clang-14 (address and undefined-behaviour
# sanitizers), makes their seed corpora and runs each target for a bounded
# time. Any crash, sanitizer report, leak, timeout or memory blow-up fails the
# step; the executions of each target are printed.
# Environment: FUZZ_SECONDS (default 60) per target (fuzz_repair a third of
# it), JOBS (default nproc).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=$root/build-fuzz
seconds=${FUZZ_SECONDS:-60}
jobs=${JOBS:-$(nproc)}

CC=clang-14 CXX=clang++-14 cmake -S "$root" -B "$build" -G Ninja \
  -DQLVHD_WERROR=ON -DQLVHD_FUZZ=ON -DQLVHD_TESTS=OFF -DQLVHD_TOOLS=OFF -DQLVHD_NBDKIT=OFF -DQLVHD_BENCH=OFF >/dev/null
targets=$(cd "$root/fuzz" && ls fuzz_*.cpp | sed 's/\.cpp$//')
# shellcheck disable=SC2086
cmake --build "$build" -j "$jobs" --target seed_images $targets

work=$build/fuzz-run
bash "$root/scripts/make-fuzz-seeds.sh" "$build/fuzz/seed_images" "$work/seeds"
declare -A corpus=([fuzz_image]=image [fuzz_text]=text [fuzz_format]=format [fuzz_repair]=image)
# Repair reads what fuzz_image already covers at length: it gets a third of the time.
declare -A share=([fuzz_repair]=3)

status=0
summary=()
for target in $targets; do
  seeds=$work/seeds/${corpus[$target]:-}
  [ -d "$seeds" ] || { echo "no seed corpus for $target" >&2; exit 1; }
  run=$work/$target
  rm -rf "$run" && mkdir -p "$run/corpus" "$run/findings"
  log=$run/log.txt
  set +e
  "$build/fuzz/$target" "$run/corpus" "$seeds" -max_total_time="$(( (seconds + ${share[$target]:-1} - 1) / ${share[$target]:-1} ))" -timeout=20 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$run/findings/" >"$log" 2>&1
  rc=$?
  set -e
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  findings=$(find "$run/findings" -type f | wc -l)
  summary+=("$target: ${execs:-?} executions, exit $rc, $findings findings")
  if [ "$rc" -ne 0 ] || [ "$findings" -ne 0 ]; then
    status=1
    echo "==== $target failed (exit $rc); last lines of $log:" >&2
    tail -n 60 "$log" >&2
    find "$run/findings" -type f -printf '  finding: %p\n' >&2
  fi
done
printf '%s\n' "${summary[@]}"
exit $status
