#!/usr/bin/env bash
# Compressing on 1, 2, 4 and 8 processors: wall seconds of `quelm c` pinned
# with taskset to processors 0, 0-1, 0-3 and 0-7, best of the rounds, and the
# processor time (user + system) of that best run, for a baseline binary and
# the current one in the same run, round by round in turn; beside bzip2 -9, lbzip2 -9 -n<processors>,
# bzip3 -j<processors>, xz -6 -T<processors> and zstd -9 -T<processors> on
# the same inputs (PEER_ROUNDS rounds, default 1).
# Both binaries must write the same bytes. Then the stages of a one-thread
# compression: the rank coder's share (one chain through the file) and the
# reader's (filter and the dictionary's choice of phrases, in chunk order)
# bound the speed-up.
#
# usage: bench/compress_scaling.sh [-b BASELINE_QUELM] [-q QUELM] [-r ROUNDS] [-m MODEL] [FILE...]
#   default files: a tar of /usr/include and a noisy 16-bit stereo RIFF
#   file of 100 MB, made in a scratch directory.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"
quelm=$here/../build/quelm
stages=$here/../build/bench/quelm_compress_stages
baseline=
rounds=3
peer_rounds=${PEER_ROUNDS:-1}
model=5
while getopts "b:q:r:m:" opt; do
    case $opt in
        b) baseline=$OPTARG ;;
        q) quelm=$OPTARG ;;
        r) rounds=$OPTARG ;;
        m) model=$OPTARG ;;
        *) exit 2 ;;
    esac
done
shift $((OPTIND - 1))
tmp=$bench_tmp

if [ $# -eq 0 ]; then
    make_include_tar "$tmp/src.tar"
    make_noisy wave "$tmp/noise.wav"
    set -- "$tmp/src.tar" "$tmp/noise.wav"
fi

wall() { echo "${1%% *}"; }
cpu() { local r=${1#* }; echo "${r%% *}"; }

for f in "$@"; do
    name=$(basename "$f")
    echo "$name: $(stat -c %s "$f") bytes, model size $model"
    printf "%-5s %15s %15s %7s %7s %14s %14s %14s %14s %14s\n" cpus "baseline s/cpu" "quelm s/cpu" "x base" \
        "x quelm" "bzip2 -9" "lbzip2 -9 -n" "bzip3 -j" "xz -6 -T" "zstd -9 -T"
    one=
    base_one=
    for cpus in 0 0-1 0-3 0-7; do
        n=$(cpu_count "$cpus")
        b=-
        current=(taskset -c "$cpus" "$quelm" c "$model" "$f" "$tmp/p.qlm")
        if [ -n "$baseline" ]; then
            # The two binaries in turn, round by round.
            before=(taskset -c "$cpus" "$baseline" c "$model" "$f" "$tmp/b.qlm")
            pair=$(best_of_pair "$rounds" "$tmp/out" before current)
            r=${pair%%|*}
            b="$(wall "$r") / $(cpu "$r")"
            [ -z "$base_one" ] && base_one=$(wall "$r")
            xb=$(awk "BEGIN { printf \"%.2f\", $base_one / $(wall "$r") }")
            r=${pair##*|}
        else
            r=$(best_of "$rounds" "$tmp/out" "${current[@]}")
        fi
        q="$(wall "$r") / $(cpu "$r")"
        [ -z "$one" ] && one=$(wall "$r")
        xq=$(awk "BEGIN { printf \"%.2f\", $one / $(wall "$r") }")
        if [ -n "$baseline" ]; then
            cmp -s "$tmp/p.qlm" "$tmp/b.qlm" || { echo "$name: the two binaries compress differently" >&2; exit 1; }
        else
            xb=-
        fi
        rm -f "$tmp/b.qlm"
        bz=-; lbz=-; bz3=-; xzt=-; zs=-
        if have bzip2; then r=$(best_of "$peer_rounds" "$tmp/out" taskset -c "$cpus" bzip2 -9 -c "$f"); bz="$(wall "$r") / $(cpu "$r")"; fi
        if have lbzip2; then r=$(best_of "$peer_rounds" "$tmp/out" taskset -c "$cpus" lbzip2 -9 -n "$n" -c "$f"); lbz="$(wall "$r") / $(cpu "$r")"; fi
        if have bzip3; then r=$(best_of "$peer_rounds" "$tmp/out" taskset -c "$cpus" bzip3 -j "$n" -c "$f"); bz3="$(wall "$r") / $(cpu "$r")"; fi
        if have xz; then r=$(best_of "$peer_rounds" "$tmp/out" taskset -c "$cpus" xz -6 -T"$n" -c "$f"); xzt="$(wall "$r") / $(cpu "$r")"; fi
        if have zstd; then r=$(best_of "$peer_rounds" "$tmp/out" taskset -c "$cpus" zstd -q -9 -T"$n" -c "$f"); zs="$(wall "$r") / $(cpu "$r")"; fi
        printf "%-5s %15s %15s %7s %7s %14s %14s %14s %14s %14s\n" "$n" "$b" "$q" "$xb" "$xq" "$bz" "$lbz" "$bz3" "$xzt" "$zs"
    done
    echo "sizes: quelm $(stat -c %s "$tmp/p.qlm")$(have bzip2 && echo ", bzip2 -9 $(bzip2 -9 -c "$f" | wc -c)")$(have bzip3 && echo ", bzip3 $(bzip3 -c "$f" | wc -c)")$(have xz && echo ", xz -6 $(xz -6 -T0 -c "$f" | wc -c)")$(have zstd && echo ", zstd -9 $(zstd -q -9 -T0 -c "$f" | wc -c)")"
    [ -x "$stages" ] && taskset -c 0 "$stages" "$f" "$model"
    echo
done
