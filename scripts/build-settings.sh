# shellcheck shell=bash disable=SC2034  # the variables are used by the scripts that source this
# Build settings shared by scripts/test.sh and scripts/demo.sh: both configure
# the build directory the same way, so running one after the other reuses the
# build instead of reconfiguring it. Sourced from the repository root.
#
# Settings (environment):
#   BUILD_DIR      build directory, relative to the repository (default: build)
#   BUILD_TYPE     CMake build type (default: Release)
#   CXX            C++ compiler (default: g++)
#   CC             C compiler, for the tests of the C interface (default: the
#                  one that goes with CXX: gcc for g++, clang for clang++)
#   CMAKE_OPTIONS  CMake options (default: -DQUELM_WERROR=ON -DQUELM_BUILD_BENCH=ON)
#   JOBS           parallel build jobs (default: number of cores)

build_dir=${BUILD_DIR:-build}
build_type=${BUILD_TYPE:-Release}
cxx=${CXX:-g++}
case $cxx in
  *clang++*) cc=${CC:-${cxx/clang++/clang}} ;;
  *g++*) cc=${CC:-${cxx/g++/gcc}} ;;
  *) cc=${CC:-cc} ;;
esac
# Unset means the default options; set and empty means none.
read -r -a cmake_options <<<"${CMAKE_OPTIONS--DQUELM_WERROR=ON -DQUELM_BUILD_BENCH=ON}"
jobs=${JOBS:-$(nproc)}

# configure_build [CMAKE_ARG...]: configures $build_dir; the arguments come
# after CMAKE_OPTIONS.
configure_build() {
  cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE="$build_type" -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_C_COMPILER="$cc" \
    "${cmake_options[@]}" "$@"
}
