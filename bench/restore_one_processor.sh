#!/usr/bin/env bash
# Restoring on one processor: wall and CPU seconds of `quelm d` pinned with
# taskset to one processor, best of the rounds, for a baseline binary and
# the current one in the same run, rounds alternating between the two. The
# default inputs are noisy: a 16-bit stereo RIFF file and a 24-bit "BM"
# image of about 100 MB each, where the inverse walk of each sort block is
# about one cache miss per byte.
#
# usage: bench/restore_one_processor.sh -b BASELINE_QUELM [-q QUELM] [-c CPU] [-r ROUNDS] [-m MODEL] [FILE...]
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"
quelm=$here/../build/quelm
baseline=
cpu=5
rounds=3
model=5
while getopts "b:q:c:r:m:" opt; do
    case $opt in
        b) baseline=$OPTARG ;;
        q) quelm=$OPTARG ;;
        c) cpu=$OPTARG ;;
        r) rounds=$OPTARG ;;
        m) model=$OPTARG ;;
        *) exit 2 ;;
    esac
done
shift $((OPTIND - 1))
[ -n "$baseline" ] || { echo "usage: $0 -b BASELINE_QUELM [-q QUELM] [-c CPU] [-r ROUNDS] [-m MODEL] [FILE...]" >&2; exit 2; }
tmp=$bench_tmp

if [ $# -eq 0 ]; then
    make_noisy wave "$tmp/noise.wav"
    make_noisy image "$tmp/noise.bmp"
    set -- "$tmp/noise.wav" "$tmp/noise.bmp"
fi

# "wall cpu" of one restoration; the restored file goes to $tmp/r.
restore_time() {
    local r
    r=$(timed /dev/null taskset -c "$cpu" "$1" d "$2" "$tmp/r") || true
    echo "${r% *}"
}

# Peak resident MiB of one restoration.
peak() {
    local r
    r=$(timed /dev/null taskset -c "$cpu" "$1" d "$2" "$tmp/r") || true
    rm -f "$tmp/r"
    echo $((${r##* } / 1024))
}

printf "%-10s %11s %7s %8s %8s %7s %8s %8s %8s\n" file bytes "base s" "base cpu" "base MiB" "new s" "new cpu" "new MiB" "x faster"
for f in "$@"; do
    name=$(basename "$f")
    "$quelm" c "$model" "$f" "$tmp/p.qlm" >/dev/null
    "$baseline" c "$model" "$f" "$tmp/b.qlm" >/dev/null
    cmp -s "$tmp/p.qlm" "$tmp/b.qlm" || { echo "$name: the two binaries compress differently" >&2; exit 1; }
    bw=; bc=; nw=; nc=
    for _ in $(seq "$rounds"); do
        read -r w c < <(restore_time "$baseline" "$tmp/p.qlm")
        cmp -s "$f" "$tmp/r" || { echo "$name: the baseline restores other bytes" >&2; exit 1; }
        if [ -z "$bw" ] || awk "BEGIN { exit !($w < $bw) }"; then bw=$w; bc=$c; fi
        read -r w c < <(restore_time "$quelm" "$tmp/p.qlm")
        cmp -s "$f" "$tmp/r" || { echo "$name: restored data differs" >&2; exit 1; }
        if [ -z "$nw" ] || awk "BEGIN { exit !($w < $nw) }"; then nw=$w; nc=$c; fi
        rm -f "$tmp/r"
    done
    printf "%-10s %11s %7s %8s %8s %7s %8s %8s %8s\n" "$name" "$(stat -c %s "$f")" "$bw" "$bc" \
        "$(peak "$baseline" "$tmp/p.qlm")" "$nw" "$nc" "$(peak "$quelm" "$tmp/p.qlm")" \
        "$(awk "BEGIN { printf \"%.2f\", $bw / $nw }")"
done
