#!/usr/bin/env bash
# Installs what is missing, builds quelm, compresses a sample file, restores it
# and checks that the restored file is identical.
#   scripts/demo.sh [FILE [MODEL_SIZE]]   (default: a JPEG sample, model size 1)
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
scripts/deps.sh

input=${1:-tests/data/golden/jfif-fast.in}
model=${2:-1}
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j "$(nproc)" --target quelm

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
build/quelm c "$model" "$input" "$work/sample.qlm"
build/quelm d "$work/sample.qlm" "$work/sample.out"
cmp "$input" "$work/sample.out"
echo "OK: $input ($(stat -c %s "$input") bytes) -> $(stat -c %s "$work/sample.qlm") bytes -> restored identical"
