#!/usr/bin/env bash
# Peak resident memory of quelm per model size, on one thread and on two:
# for inputs of one and of two chunks, of text and of random bytes, it prints
# the largest peak seen compressing and restoring (MiB), the table of the
# README's model sizes. Every round trip is checked with cmp.
#
# usage: bench/memory_table.sh [-q QUELM] [-m "1 2 ... 10"] [-t TEXT] [-c CPU,CPU]
#   TEXT: text to repeat up to each input's length (default: the corpus's large
#   source tar, from bench/make_corpus.sh)
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
quelm=$here/../build/quelm
models="1 2 3 4 5 6 7 8 9 10"
text=$here/corpus/large_linux_source.tar
cpus=0,1
while getopts "q:m:t:c:" opt; do
    case $opt in
        q) quelm=$OPTARG ;;
        m) models=$OPTARG ;;
        t) text=$OPTARG ;;
        c) cpus=$OPTARG ;;
        *) exit 2 ;;
    esac
done
[ -r "$text" ] || { echo "no text file $text (run bench/make_corpus.sh or give -t)" >&2; exit 1; }
one=${cpus%%,*}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# The first $2 bytes of $1 repeated as often as needed, into $3.
repeat_to() {
    local src=$1 length=$2 out=$3
    : >"$out"
    while [ "$(stat -c %s "$out")" -lt "$length" ]; do cat "$src" >>"$out"; done
    truncate -s "$length" "$out"
}

# Peak KiB of one command pinned to $1.
peak() {
    local pin=$1
    shift
    /usr/bin/time -o "$tmp/t" -f "%M" taskset -c "$pin" "$@" >/dev/null 2>"$tmp/err" || {
        cat "$tmp/err" >&2
        exit 1
    }
    cat "$tmp/t"
}

printf "%-3s %10s %22s %22s\n" N "chunk MiB" "compress 1 / 2 thr" "restore 1 / 2 thr"
for m in $models; do
    chunk=$((1 << (m + 18)))
    best_c=(0 0 0) best_d=(0 0 0)  # largest peak per thread count (index 1 or 2)
    for length in $chunk $((2 * chunk)); do
        repeat_to "$text" "$length" "$tmp/text"
        head -c "$length" /dev/urandom >"$tmp/random"
        for input in text random; do
            for t in 1 2; do
                pin=$one
                [ $t = 2 ] && pin=$cpus
                c=$(peak "$pin" "$quelm" c "$m" "$tmp/$input" "$tmp/packed")
                d=$(peak "$pin" "$quelm" d "$tmp/packed" "$tmp/restored")
                cmp -s "$tmp/$input" "$tmp/restored" || { echo "round trip differs: model $m $input" >&2; exit 1; }
                [ "$c" -gt "${best_c[t]}" ] && best_c[t]=$c
                [ "$d" -gt "${best_d[t]}" ] && best_d[t]=$d
            done
        done
        rm -f "$tmp/text" "$tmp/random" "$tmp/packed" "$tmp/restored"
    done
    awk -v m="$m" -v ch=$((chunk >> 20)) -v c1="${best_c[1]}" -v c2="${best_c[2]}" -v d1="${best_d[1]}" -v d2="${best_d[2]}" 'BEGIN {
        printf "%-3s %10s %10.0f / %-9.0f %10.0f / %-9.0f\n", m, (ch ? ch : "0.5"), c1 / 1024, c2 / 1024, d1 / 1024, d2 / 1024 }'
done
