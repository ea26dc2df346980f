#!/usr/bin/env bash
# One thread against two: times quelm over the benchmark corpus pinned to one
# processor and to two, in turn file by file, compressing and restoring, and
# prints the wall and CPU seconds summed over the files, the median of the
# rounds, with wall 1/2 (above 1: two threads are faster) and cpu 2/1 (the
# CPU time two threads add).
# Every round trip is checked with cmp, and the two packed files must be the
# same byte for byte.
#
# usage: bench/two_threads.sh [-q QUELM] [-m "5 9"] [-r ROUNDS] [-c CPU,CPU] [FILE...]
#   default files: every file of bench/corpus except the large one
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"
quelm=$here/../build/quelm
models="5 9"
rounds=3
cpus=0,1
while getopts "q:m:r:c:" opt; do
    case $opt in
        q) quelm=$OPTARG ;;
        m) models=$OPTARG ;;
        r) rounds=$OPTARG ;;
        c) cpus=$OPTARG ;;
        *) exit 2 ;;
    esac
done
shift $((OPTIND - 1))
one=${cpus%%,*}
if [ $# -eq 0 ]; then
    set -- $(ls "$here"/corpus/* | grep -v '/large_')
fi
tmp=$bench_tmp

# Runs a command under /usr/bin/time; appends "wall cpu peak_KiB" to $1.
timed_into() {
    local out=$1
    shift
    timed /dev/null "$@" >>"$out" || exit 1
}

# Sum of column 1 and 2, largest of column 3, of a file of "wall cpu peak" lines.
total() { awk '{ w += $1; c += $2; if ($3 > p) p = $3 } END { printf "%.2f %.2f %d\n", w, c, p }' "$1"; }
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

printf "%-6s %-9s %8s %8s %8s %8s %8s %7s %11s %11s\n" model direction "wall 1" "wall 2" "cpu 1" "cpu 2" \
    "wall 1/2" "cpu 2/1" "peak 1 MiB" "peak 2 MiB"
for m in $models; do
    for r in $(seq "$rounds"); do
        for f in "$@"; do
            for t in 1 2; do
                pin=$one
                [ $t = 2 ] && pin=$cpus
                timed_into "$tmp/c.$m.$t.$r" taskset -c "$pin" "$quelm" c "$m" "$f" "$tmp/p$t"
                timed_into "$tmp/d.$m.$t.$r" taskset -c "$pin" "$quelm" d "$tmp/p$t" "$tmp/r$t"
                cmp -s "$f" "$tmp/r$t" || { echo "round trip differs: $f" >&2; exit 1; }
            done
            cmp -s "$tmp/p1" "$tmp/p2" || { echo "one and two threads packed $f differently" >&2; exit 1; }
        done
    done
    for dir in c d; do
        for t in 1 2; do
            for r in $(seq "$rounds"); do total "$tmp/$dir.$m.$t.$r"; done >"$tmp/tot.$dir.$t"
        done
        w1=$(cut -d' ' -f1 "$tmp/tot.$dir.1" | median)
        w2=$(cut -d' ' -f1 "$tmp/tot.$dir.2" | median)
        c1=$(cut -d' ' -f2 "$tmp/tot.$dir.1" | median)
        c2=$(cut -d' ' -f2 "$tmp/tot.$dir.2" | median)
        p1=$(cut -d' ' -f3 "$tmp/tot.$dir.1" | median)
        p2=$(cut -d' ' -f3 "$tmp/tot.$dir.2" | median)
        name=compress
        [ $dir = d ] && name=restore
        awk -v m="$m" -v n=$name -v w1="$w1" -v w2="$w2" -v c1="$c1" -v c2="$c2" -v p1="$p1" -v p2="$p2" 'BEGIN {
            printf "%-6s %-9s %8.2f %8.2f %8.2f %8.2f %8.2f %7.2f %11.1f %11.1f\n",
                m, n, w1, w2, c1, c2, w1 / w2, c2 / c1, p1 / 1024, p2 / 1024 }'
    done
done
