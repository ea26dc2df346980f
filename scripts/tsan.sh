#!/bin/sh
# Builds the library and the tests with ThreadSanitizer (clang) in build-tsan
# and runs every test but the large ones; any reported race fails the run.
# Without the Python module: python3 is not built with ThreadSanitizer, and
# the module's tests run under AddressSanitizer in CI instead.
set -eu
cd "$(dirname "$0")/.."
JOBS="${JOBS:-2}"
cmake -S . -B build-tsan \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUELM_WERROR=ON -DQUELM_BUILD_PYTHON=OFF \
  -DCMAKE_CXX_FLAGS="-fsanitize=thread -fno-omit-frame-pointer" \
  -DCMAKE_C_FLAGS="-fsanitize=thread -fno-omit-frame-pointer" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=thread"
cmake --build build-tsan -j"$JOBS"
cd build-tsan
# The interruption tests are left to the other builds: they kill a child run
# with signals, whose delivery ThreadSanitizer defers to its own safe points,
# and under it one such run once never ended. They test no shared data.
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 ${TSAN_OPTIONS:-}" \
  ctest -LE "large|package" -E "^Interruption\\." -j"$JOBS" --output-on-failure
