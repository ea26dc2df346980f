#!/usr/bin/env bash
# Restoring on 1, 2, 4 and 8 processors: wall seconds of `quelm d` pinned
# with taskset to processors 0, 0-1, 0-3 and 0-7, best of the rounds, for a
# baseline binary and the current one in the same run, round by round in turn, beside bzip2 -d,
# lbzip2 -d -n<processors> (of bzip2's file), bzip3 -d -j<processors>,
# xz -d -T<processors> and zstd -d on the same inputs. Then the share of a
# one-thread restoration that goes to decoding the ranks, which no worker can
# take over (the bound on the speed-up).
#
# usage: bench/restore_scaling.sh [-b BASELINE_QUELM] [-q QUELM] [-r ROUNDS] [-m MODEL] [FILE...]
#   default files: a tar of /usr/include and a noisy 16-bit stereo RIFF
#   file of 100 MB, made in a scratch directory.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"
quelm=$here/../build/quelm
stages=$here/../build/bench/quelm_restore_stages
baseline=
rounds=3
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

# Best wall seconds of the command over the rounds; its output goes to $tmp/out.
best() {
    local r
    r=$(best_of "$rounds" "$tmp/out" "$@")
    echo "${r%% *}"
}

for f in "$@"; do
    name=$(basename "$f")
    "$quelm" c "$model" "$f" "$tmp/p.qlm" >/dev/null
    if [ -n "$baseline" ]; then
        "$baseline" c "$model" "$f" "$tmp/b.qlm" >/dev/null
        cmp -s "$tmp/p.qlm" "$tmp/b.qlm" || { echo "$name: the two binaries compress differently" >&2; exit 1; }
    fi
    have bzip2 && bzip2 -9 -c "$f" >"$tmp/p.bz2"
    have bzip3 && bzip3 -c "$f" >"$tmp/p.bz3"
    have xz && xz -6 -T0 -c "$f" >"$tmp/p.xz"
    have zstd && zstd -q -19 -T0 -c "$f" >"$tmp/p.zst"
    echo "$name: $(stat -c %s "$f") bytes, model size $model: $(stat -c %s "$tmp/p.qlm") bytes"
    printf "%-5s %9s %9s %8s %8s %9s %12s %10s %9s %9s\n" cpus baseline quelm "x base" "x quelm" "bzip2 -d" \
        "lbzip2 -d -n" "bzip3 -d -j" "xz -d -T" "zstd -d"
    one=
    base_one=
    for cpus in 0 0-1 0-3 0-7; do
        n=$(cpu_count "$cpus")
        b=-
        current=(taskset -c "$cpus" "$quelm" d "$tmp/p.qlm" "$tmp/r")
        if [ -n "$baseline" ]; then
            # The two binaries in turn, round by round; the current one last,
            # so that its restored file is the one checked.
            before=(taskset -c "$cpus" "$baseline" d "$tmp/p.qlm" "$tmp/r")
            pair=$(best_of_pair "$rounds" "$tmp/out" before current)
            b=${pair%%|*}
            b=${b%% *}
            [ -z "$base_one" ] && base_one=$b
            q=${pair##*|}
            q=${q%% *}
        else
            q=$(best "${current[@]}")
        fi
        cmp -s "$f" "$tmp/r" || { echo "$name: restored data differs" >&2; exit 1; }
        rm -f "$tmp/r"
        [ -z "$one" ] && one=$q
        bz=-; lbz=-; bz3=-; xzt=-; zs=-
        have bzip2 && bz=$(best taskset -c "$cpus" bzip2 -d -c "$tmp/p.bz2")
        have bzip2 && have lbzip2 && lbz=$(best taskset -c "$cpus" lbzip2 -d -n "$n" -c "$tmp/p.bz2")
        have bzip3 && bz3=$(best taskset -c "$cpus" bzip3 -d -j "$n" -c "$tmp/p.bz3")
        have xz && xzt=$(best taskset -c "$cpus" xz -d -T"$n" -c "$tmp/p.xz")
        have zstd && zs=$(best taskset -c "$cpus" zstd -q -d -c "$tmp/p.zst")
        xb=-
        [ -n "$baseline" ] && xb=$(awk "BEGIN { printf \"%.2f\", $base_one / $b }")
        printf "%-5s %9s %9s %8s %8s %9s %12s %10s %9s %9s\n" "$n" "$b" "$q" "$xb" \
            "$(awk "BEGIN { printf \"%.2f\", $one / $q }")" "$bz" "$lbz" "$bz3" "$xzt" "$zs"
    done
    [ -x "$stages" ] && taskset -c 0 "$stages" "$tmp/p.qlm"
    echo
done
