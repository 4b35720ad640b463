#!/usr/bin/env bash
# Builds and runs the whole test suite under AddressSanitizer and
# UndefinedBehaviorSanitizer (LeakSanitizer on), then builds the threaded
# concurrency test under ThreadSanitizer and runs it. Any report fails.
# Environment: JOBS (default nproc).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
jobs=${JOBS:-$(nproc)}

export ASAN_OPTIONS=detect_leaks=1:detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1

# The nbdkit plugin is left out: nbdkit itself is not built with the sanitizers. The Python
# binding's tests run with the ASan runtime preloaded (python/tests/sanitized-pytest.sh).
asan=$root/build-asan
cmake -S "$root" -B "$asan" -G Ninja -DQLVHD_WERROR=ON -DQLVHD_SANITIZE=ON -DQLVHD_NBDKIT=OFF -DQLVHD_BENCH=OFF \
  -DQLVHD_PYTHON=ON >/dev/null
cmake --build "$asan" -j "$jobs"
ctest --test-dir "$asan" --output-on-failure -j "$jobs"

tsan=$root/build-tsan
# Not the Python binding: ThreadSanitizer needs every thread's code instrumented, the interpreter's too.
cmake -S "$root" -B "$tsan" -G Ninja -DQLVHD_WERROR=ON -DQLVHD_TSAN=ON -DQLVHD_TOOLS=OFF -DQLVHD_NBDKIT=OFF \
  -DQLVHD_BENCH=OFF -DQLVHD_PYTHON=OFF >/dev/null
cmake --build "$tsan" -j "$jobs" --target concurrency_test
"$tsan/tests/concurrency_test" --gtest_filter='*Thread*'
