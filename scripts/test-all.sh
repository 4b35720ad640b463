#!/usr/bin/env bash
# Sets up a Debian 12 machine, builds with warnings as errors and runs every test,
# then the sanitizer build, the bounded fuzz run and the Windows builds under wine where present.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup-debian.sh
jobs=$(nproc)
# The benchmark too: its smoke test then runs on this build instead of making one of its own.
cmake -S . -B build -G Ninja -DQLVHD_WERROR=ON -DQLVHD_PYTHON=ON -DQLVHD_BENCH=ON
cmake --build build -j "$jobs"
ctest --test-dir build --output-on-failure -j "$jobs"
for step in scripts/ci-sanitize.sh scripts/ci-fuzz.sh scripts/ci-windows.sh; do
  if [ -f "$step" ]; then
    echo "== $step"
    bash "$step"
  fi
done
