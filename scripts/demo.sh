#!/usr/bin/env bash
# Installs what is missing, builds quelm and qlm, compresses sample files with
# each, restores them and checks that every restored file is identical.
#   scripts/demo.sh [FILE...]     (default: a text sample and a JPEG sample)
#   MODEL_SIZE=N scripts/demo.sh  (default model size: 1)
# FILE paths are taken relative to the directory the script is called from.
# The build directory is configured as scripts/test.sh configures it (same
# BUILD_DIR, BUILD_TYPE, CXX, CC, CMAKE_OPTIONS and JOBS), but only quelm and
# qlm are built.
set -euo pipefail

# Resolve the files before changing to the repository root.
names=("$@")
paths=()
for name in "${names[@]}"; do
  [ -r "$name" ] || { echo "demo.sh: $name: no such readable file" >&2; exit 1; }
  case $name in
    /*) paths+=("$name") ;;
    *) paths+=("$PWD/$name") ;;
  esac
done

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
scripts/deps.sh

if [ ${#names[@]} -eq 0 ]; then
  names=(tests/data/golden/prose-73.in tests/data/golden/jfif-fast.in)
  paths=("${names[@]}")
fi

source scripts/build-settings.sh
model=${MODEL_SIZE:-1}
# shellcheck disable=SC2119  # no extra CMake arguments here
configure_build >/dev/null
cmake --build "$build_dir" -j "$jobs" --target quelm qlm

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for i in "${!paths[@]}"; do
  input=${paths[$i]}
  "$build_dir/quelm" c "$model" "$input" "$work/sample.qlm"
  "$build_dir/quelm" d "$work/sample.qlm" "$work/sample.out"
  cmp "$input" "$work/sample.out"
  echo "OK: ${names[$i]}: $(stat -c %s "$input") bytes -> $(stat -c %s "$work/sample.qlm") bytes -> restored identical"
  # The same through qlm, as a filter: standard input to standard output.
  "$build_dir/qlm" "-$model" -c <"$input" >"$work/filter.qlm"
  "$build_dir/qlm" -dc <"$work/filter.qlm" | cmp "$input" -
  echo "OK: ${names[$i]}: qlm -$model -c | qlm -dc -> restored identical"
  echo
done
