#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test.
#
# Settings (environment):
#   BUILD_DIR      build directory, relative to the repository (default: build)
#   BUILD_TYPE     CMake build type (default: Release)
#   CXX            C++ compiler (default: g++)
#   CC             C compiler (default: gcc for g++, clang for clang++)
#   CMAKE_OPTIONS  CMake options (default: -DQUELM_WERROR=ON -DQUELM_BUILD_BENCH=ON)
#   CTEST_ARGS     extra ctest arguments, e.g. "-LE large" to leave out the big tests
#   JOBS           parallel build and test jobs (default: number of cores)
# Arguments are passed to CMake after CMAKE_OPTIONS, e.g. scripts/test.sh -DQUELM_SANITIZE=ON
# scripts/demo.sh configures the build directory with the same settings.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
scripts/deps.sh

source scripts/build-settings.sh
read -r -a ctest_args <<<"${CTEST_ARGS:-}"

configure_build "$@"
cmake --build "$build_dir" -j "$jobs"
ctest --test-dir "$build_dir" --output-on-failure -j "$jobs" "${ctest_args[@]}"
