#!/usr/bin/env bash
# Installs what is needed, builds with AddressSanitizer and UndefinedBehaviorSanitizer and
# warnings as errors, and runs every test; then runs the tests of discovery, transfers and
# control again under ThreadSanitizer.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

# In CI the disk is shared: once a build's tests have passed, its objects and archives (several
# GiB under the sanitizers) are removed before the next build starts. The programs and the tests'
# output stay; a failed run stops before this and keeps everything to look at.
free_objects() {
  if [ -n "${CI:-}" ]; then
    find "$1" \( -name '*.o' -o -name '*.a' \) -type f -delete
  fi
}

# Values that GCC 12 destroys twice inside a co_await operand, and tasks started without a
# strand; cheap, so they run first.
python3 scripts/check_co_await.py
python3 scripts/check_strands.py

# Test slots beyond the cores: a namespace-lab test takes two slots but mostly waits on its
# peers' time-outs and round trips (on two cores one such test alone kept them a third busy),
# so with slots equal to cores the labs ran one after another beside idle cores.
test_jobs=$((jobs + 2))

# The ci preset (CMakePresets.json) builds in build/ci-asan and sets the sanitizers' options.
cmake --preset ci
cmake --build --preset ci -j "$jobs"
ctest --preset ci -j "$test_jobs"
free_objects build/ci-asan

# The tsan preset builds only the tests labelled "tsan" (tests/CMakeLists.txt names them), in
# build/tsan, and runs them with the sanitizer's options and suppressions.
cmake --preset tsan
cmake --build --preset tsan -j "$jobs"
ctest --preset tsan -j "$test_jobs"
free_objects build/tsan

if [ -f frontend/package.json ]; then
  (cd frontend && npm ci --no-audit --no-fund && npm test)
fi
