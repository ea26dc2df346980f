#!/usr/bin/env bash
# Installs what is missing, builds quelm, compresses sample files, restores
# them and checks that every restored file is identical.
#   scripts/demo.sh [FILE...]     (default: a text sample and a JPEG sample)
#   MODEL_SIZE=N scripts/demo.sh  (default model size: 1)
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
scripts/deps.sh

model=${MODEL_SIZE:-1}
if [ $# -eq 0 ]; then
  set -- tests/data/golden/prose-73.in tests/data/golden/jfif-fast.in
fi
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j "${JOBS:-$(nproc)}" --target quelm

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for input in "$@"; do
  build/quelm c "$model" "$input" "$work/sample.qlm"
  build/quelm d "$work/sample.qlm" "$work/sample.out"
  cmp "$input" "$work/sample.out"
  echo "OK: $input: $(stat -c %s "$input") bytes -> $(stat -c %s "$work/sample.qlm") bytes -> restored identical"
  echo
done
