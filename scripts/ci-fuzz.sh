#!/usr/bin/env bash
# Builds the libFuzzer targets with clang-14 (address and undefined-behaviour
# sanitizers) and runs each for a bounded time from the corpus kept in
# fuzz/corpus/<kind> plus the seeds that scripts/make-fuzz-seeds.sh makes,
# with the format's dictionary (fuzz/vhd.dict). Any crash, sanitizer report,
# leak, timeout or memory blow-up fails the step; the executions of each
# target are printed. Then the same targets, built with source-based coverage,
# replay the kept corpus and the corpus after the run, and the line coverage
# of qlvhd/ and vhd_cache/ that each reaches is printed.
# Each target runs as one worker per core for that time: the workers share the
# corpus folder and take up each other's new inputs from it, so the same wall
# time makes executions in proportion to the cores.
# Environment: FUZZ_SECONDS per target (default 15 per core, at most 60: 30 s
# on a 2-core machine; fuzz_repair gets a third of it), FUZZ_WORKERS (default
# nproc), JOBS (default nproc).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=$root/build-fuzz
cov=$root/build-fuzz-cov
cores=$(nproc)
seconds=${FUZZ_SECONDS:-$((cores * 15 < 60 ? cores * 15 : 60))}
jobs=${JOBS:-$cores}
workers=${FUZZ_WORKERS:-$cores}
llvm=/usr/lib/llvm-14/bin

configure() {
  CC=clang-14 CXX=clang++-14 cmake -S "$root" -B "$1" -G Ninja -DQLVHD_WERROR=ON -DQLVHD_FUZZ=ON \
    -DQLVHD_TESTS=OFF -DQLVHD_TOOLS=OFF -DQLVHD_NBDKIT=OFF -DQLVHD_BENCH=OFF "${@:2}" >/dev/null
}

configure "$build" -DQLVHD_FUZZ_COVERAGE=OFF
targets=$(cd "$root/fuzz" && ls fuzz_*.cpp | sed 's/\.cpp$//')
# shellcheck disable=SC2086
cmake --build "$build" -j "$jobs" --target seed_images $targets

work=$build/fuzz-run
bash "$root/scripts/make-fuzz-seeds.sh" "$build/fuzz/seed_images" "$work/seeds"
# The kept differencing seeds name the base image that fuzz_image makes at start; a change to
# creation makes another base, and those seeds then stop opening.
if ! cmp -s "$work/seeds/image/base.vhd" "$root/fuzz/corpus/image/base.vhd"; then
  echo "warning: fuzz/corpus/image was made by another version of creation; renew it with" \
    "scripts/make-fuzz-corpus.py (see its header)" >&2
fi
# The kind of input each target takes: its folder under fuzz/corpus and the seeds.
declare -A kind=([fuzz_image]=image [fuzz_text]=text [fuzz_format]=format [fuzz_repair]=image)
declare -A dict=([fuzz_image]=1 [fuzz_format]=1 [fuzz_repair]=1)
# Repair reads what fuzz_image already covers at length: it gets a third of the time.
declare -A share=([fuzz_repair]=3)

status=0
summary=()
for target in $targets; do
  k=${kind[$target]:-}
  kept=$root/fuzz/corpus/$k
  [ -n "$k" ] && [ -d "$kept" ] || { echo "no corpus for $target" >&2; exit 1; }
  run=$work/$target
  rm -rf "$run" && mkdir -p "$run/corpus" "$run/findings"
  time=$(( (seconds + ${share[$target]:-1} - 1) / ${share[$target]:-1} ))
  # Workers read what the others added to the corpus once a second (-reload=1).
  options=(-max_total_time="$time" -timeout=20 -rss_limit_mb=2048 -print_final_stats=1 -reload=1
           -artifact_prefix="$run/findings/")
  [ -n "${dict[$target]:-}" ] && options+=(-dict="$root/fuzz/vhd.dict")
  pids=()
  for worker in $(seq 1 "$workers"); do
    "$build/fuzz/$target" "$run/corpus" "$kept" "$work/seeds/$k" "${options[@]}" >"$run/log-$worker.txt" 2>&1 &
    pids+=($!)
  done
  rc=0
  failed=()
  for worker in $(seq 1 "$workers"); do
    wait "${pids[$((worker - 1))]}" && continue
    rc=$?
    failed+=("$run/log-$worker.txt")
  done
  counts=$(sed -n 's/^stat::number_of_executed_units: *//p' "$run"/log-*.txt | sort -n)
  execs=$(awk '{ sum += $1 } END { print sum + 0 }' <<<"$counts")
  each=$(awk 'NR == 1 { low = $1 } { high = $1 } END { print low == high ? low : low " to " high }' <<<"$counts")
  findings=$(find "$run/findings" -type f | wc -l)
  summary+=("$target: $execs executions in ${time} s by $workers workers (each $each), exit $rc, $findings findings")
  if [ "$rc" -ne 0 ] || [ "$findings" -ne 0 ]; then
    status=1
    for log in "${failed[@]:-$run/log-1.txt}"; do
      echo "==== $target failed (exit $rc); last lines of $log:" >&2
      tail -n 60 "$log" >&2
    done
    # CI keeps only its log: each finding goes into it, so that it can be replayed.
    find "$run/findings" -type f -print0 | while IFS= read -r -d '' finding; do
      echo "  finding: $finding (gzip, base64):" >&2
      { gzip -c "$finding" | head -c 1048576 | base64; } >&2 || true
    done
  fi
done
printf '%s\n' "${summary[@]}"

# Line coverage of the library's engine and cache, from the corpus as kept and
# as the run left it (kept inputs, seeds and what the fuzzer added).
configure "$cov" -DQLVHD_FUZZ_COVERAGE=ON
# shellcheck disable=SC2086
cmake --build "$cov" -j "$jobs" --target $targets
replay() {  # replay NAME FOLDER...: prints the coverage that the inputs in the folders reach
  local name=$1 profiles=$cov/profiles/$1 objects=()
  shift
  rm -rf "$profiles" && mkdir -p "$profiles"
  for target in $targets; do
    local inputs=()
    for folder in "$@"; do
      [ -d "$folder/${kind[$target]}" ] && inputs+=("$folder/${kind[$target]}")
      [ -d "$folder/$target" ] && inputs+=("$folder/$target")
    done
    [ ${#inputs[@]} -gt 0 ] || continue
    # libFuzzer writes inputs that add coverage into its first folder: a scratch one.
    mkdir -p "$profiles/scratch-$target"
    LLVM_PROFILE_FILE="$profiles/$target-%p.profraw" "$cov/fuzz/$target" -runs=0 "$profiles/scratch-$target" \
      "${inputs[@]}" >"$profiles/$target.log" 2>&1
    objects+=(-object "$cov/fuzz/$target")
  done
  "$llvm/llvm-profdata" merge -sparse "$profiles"/*.profraw -o "$profiles/merged.profdata"
  "$llvm/llvm-cov" report "${objects[@]:1}" -instr-profile="$profiles/merged.profdata" \
    "$root/qlvhd" "$root/vhd_cache" >"$profiles/report.txt"
  awk -v name="$name" '$1 == "TOTAL" { printf "line coverage of qlvhd/ and vhd_cache/, %s: %s of %s lines (%s)\n", name, $8 - $9, $8, $10 }' \
    "$profiles/report.txt"
}
replay "kept corpus" "$root/fuzz/corpus"
mkdir -p "$work/after"
for target in $targets; do ln -sfn "$work/$target/corpus" "$work/after/$target"; done
replay "corpus after this run" "$root/fuzz/corpus" "$work/seeds" "$work/after"
exit $status
