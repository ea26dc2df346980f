#!/usr/bin/env bash
# Restoring through the Python file object against qlm: the first SIZE bytes
# of a real file, compressed once with `qlm -MODEL`, restored to /dev/null
# by `qlm -d -c` and by a loop of f.read(1 MiB) on quelm.open(), both on the
# same processors and thread count (the default: one per processor); the
# Python module's output is checked against the input first. With
# hyperfine installed (and HYPERFINE not 0) it runs each command's rounds
# in turn after a warm-up and reports mean and spread; otherwise the two
# commands alternate, ROUNDS times each under /usr/bin/time, and the median
# wall times are shown, which holds up better on a machine whose load changes.
#
# usage: bench/python_restore.sh [INPUT]
#   INPUT   real data to take the first SIZE bytes of
#           (default bench/corpus/large_linux_source.tar, from bench/make_corpus.sh)
# Settings (environment): BUILD_DIR (default build: its qlm and python/),
# CPUS (taskset list, default 5-7), SIZE (default 100000000), MODEL (5),
# ROUNDS (5), PYTHON (default /usr/bin/python3), HYPERFINE (0: without it).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
input=${1:-$root/bench/corpus/large_linux_source.tar}
build=$(realpath "${BUILD_DIR:-$root/build}")
cpus=${CPUS:-5-7}
size=${SIZE:-100000000}
model=${MODEL:-5}
rounds=${ROUNDS:-5}
python=${PYTHON:-/usr/bin/python3}
qlm=$build/qlm
export PYTHONPATH=$build/python PYTHONDONTWRITEBYTECODE=1

[ -x "$qlm" ] || { echo "no $qlm: build it first" >&2; exit 1; }
[ -f "$build/python/quelm/__init__.py" ] || { echo "no Python module in $build/python: build it first" >&2; exit 1; }

head -c "$size" "$input" > "$bench_tmp/in"
taskset -c "$cpus" "$qlm" "-$model" -c "$bench_tmp/in" > "$bench_tmp/in.qlm"
echo "input: $(stat -c %s "$bench_tmp/in") bytes of $(basename "$input"), compressed with qlm -$model to" \
    "$(stat -c %s "$bench_tmp/in.qlm") bytes; processors $cpus"

# The loop that is timed, and the same loop once writing what it reads, to check it.
cat > "$bench_tmp/read_loop.py" <<'PYTHON'
import sys

import quelm

with quelm.open(sys.argv[1]) as f:
    while f.read(1 << 20):
        pass
PYTHON
"$python" -c 'import quelm, shutil, sys
with quelm.open(sys.argv[1]) as f, open(sys.argv[2], "wb") as out:
    shutil.copyfileobj(f, out, 1 << 20)' "$bench_tmp/in.qlm" "$bench_tmp/back"
cmp "$bench_tmp/in" "$bench_tmp/back" || { echo "the Python module did not restore the input" >&2; exit 1; }
rm -f "$bench_tmp/back"

qlm_cmd=(taskset -c "$cpus" "$qlm" -d -c "$bench_tmp/in.qlm")
python_cmd=(taskset -c "$cpus" "$python" "$bench_tmp/read_loop.py" "$bench_tmp/in.qlm")

if [ "${HYPERFINE:-1}" != 0 ] && command -v hyperfine > /dev/null; then
    # Each command as one shell word for hyperfine, without a shell between.
    q=$(printf '%q ' "${qlm_cmd[@]}")
    p=$(printf '%q ' "${python_cmd[@]}")
    hyperfine --warmup 1 --runs "$rounds" --shell=none --output=null \
        --export-markdown "$bench_tmp/table.md" -n "qlm -d -c" "$q" -n "quelm.open read(1 MiB)" "$p"
    cat "$bench_tmp/table.md"
else
    median() { sort -n | awk '{ a[NR] = $1 } END { print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2 }'; }
    : > "$bench_tmp/qlm.times"
    : > "$bench_tmp/python.times"
    for _ in $(seq "$rounds"); do
        timed /dev/null "${qlm_cmd[@]}" | cut -d' ' -f1 >> "$bench_tmp/qlm.times"
        timed /dev/null "${python_cmd[@]}" | cut -d' ' -f1 >> "$bench_tmp/python.times"
    done
    a=$(median < "$bench_tmp/qlm.times")
    b=$(median < "$bench_tmp/python.times")
    echo "median wall seconds of $rounds rounds: qlm -d -c $a, quelm.open read(1 MiB) $b" \
        "($(awk -v a="$a" -v b="$b" 'BEGIN { printf "%.3f", b / a }') times qlm's)"
fi
