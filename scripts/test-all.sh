#!/usr/bin/env bash
# Installs what is needed, builds with AddressSanitizer and UndefinedBehaviorSanitizer and
# warnings as errors, and runs every test.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
build="$root/build/ci-asan"

# Values that GCC 12 destroys twice inside a co_await operand; cheap, so it runs first.
python3 scripts/check_co_await.py

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DSKIFF_SANITIZE=ON -DSKIFF_WERROR=ON \
  -DSKIFF_BUILD_APP=ON -DSKIFF_BUILD_BENCH=ON
cmake --build "$build" -j "$jobs"

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:detect_stack_use_after_return=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
ctest --test-dir "$build" --output-on-failure -j "$jobs"

if [ -f frontend/package.json ]; then
  (cd frontend && npm ci --no-audit --no-fund && npm test)
fi
