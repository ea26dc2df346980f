#!/usr/bin/env bash
# Compressing on 1, 2, 4 and 8 processors: wall seconds of `quelm c` pinned
# with taskset to processors 0, 0-1, 0-3 and 0-7, best of the rounds, and the
# processor time (user + system) of that best run, for a baseline binary and
# the current one in the same run; beside bzip2 -9, lbzip2 -9 -n<processors>,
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
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

if [ $# -eq 0 ]; then
    tar -cf "$tmp/src.tar" /usr/include 2>/dev/null
    # Noisy audio: two sines with a sum of four uniform draws as noise.
    cat >"$tmp/wave.c" <<'C'
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
static uint32_t s = 12345;
static double noise(void) {
    double a = 0;
    for (int i = 0; i < 4; i++) { s = s * 1664525u + 1013904223u; a += (s >> 8) / 16777216.0; }
    return (a - 2.0) * 1500.0;
}
static void put(unsigned char* p, uint32_t v, int n) { for (int i = 0; i < n; i++) p[i] = (unsigned char)(v >> (8 * i)); }
int main(void) {
    const uint32_t frames = 25000000, bytes = frames * 4;
    unsigned char h[44];
    memcpy(h, "RIFF", 4); put(h + 4, 36 + bytes, 4); memcpy(h + 8, "WAVEfmt ", 8);
    put(h + 16, 16, 4); put(h + 20, 1, 2); put(h + 22, 2, 2); put(h + 24, 44100, 4);
    put(h + 28, 44100 * 4, 4); put(h + 32, 4, 2); put(h + 34, 16, 2); memcpy(h + 36, "data", 4); put(h + 40, bytes, 4);
    fwrite(h, 1, 44, stdout);
    int16_t buf[8192];
    for (uint32_t t = 0; t < frames;) {
        int k = 0;
        for (; k < 8192 && t < frames; k += 2, t++) {
            buf[k] = (int16_t)(8000 * sin(t * 0.0031) + noise());
            buf[k + 1] = (int16_t)(6000 * sin(t * 0.0047 + 1) + noise());
        }
        fwrite(buf, 2, k, stdout);
    }
    return 0;
}
C
    cc -O2 -o "$tmp/wave" "$tmp/wave.c" -lm
    "$tmp/wave" >"$tmp/noise.wav"
    set -- "$tmp/src.tar" "$tmp/noise.wav"
fi

# "wall cpu" of the run with the best wall seconds over `n` rounds; the
# command's output goes to $tmp/out.
best_of() {
    local n=$1
    shift
    local b= c=
    for _ in $(seq "$n"); do
        /usr/bin/time -o "$tmp/t" -f "%e %U %S" "$@" >"$tmp/out" 2>/dev/null
        local t u s
        read -r t u s <"$tmp/t"
        if [ -z "$b" ] || awk "BEGIN { exit !($t < $b) }"; then
            b=$t
            c=$(awk "BEGIN { printf \"%.2f\", $u + $s }")
        fi
    done
    echo "$b $c"
}

have() { command -v "$1" >/dev/null 2>&1; }
wall() { echo "${1%% *}"; }
cpu() { echo "${1##* }"; }

for f in "$@"; do
    name=$(basename "$f")
    echo "$name: $(stat -c %s "$f") bytes, model size $model"
    printf "%-5s %15s %15s %7s %7s %14s %14s %14s %14s %14s\n" cpus "baseline s/cpu" "quelm s/cpu" "x base" \
        "x quelm" "bzip2 -9" "lbzip2 -9 -n" "bzip3 -j" "xz -6 -T" "zstd -9 -T"
    one=
    base_one=
    for cpus in 0 0-1 0-3 0-7; do
        n=$(($(echo "$cpus" | sed 's/.*-//') + 1))
        b=-
        if [ -n "$baseline" ]; then
            r=$(best_of "$rounds" taskset -c "$cpus" "$baseline" c "$model" "$f" "$tmp/b.qlm")
            b="$(wall "$r") / $(cpu "$r")"
            [ -z "$base_one" ] && base_one=$(wall "$r")
            xb=$(awk "BEGIN { printf \"%.2f\", $base_one / $(wall "$r") }")
        fi
        r=$(best_of "$rounds" taskset -c "$cpus" "$quelm" c "$model" "$f" "$tmp/p.qlm")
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
        if have bzip2; then r=$(best_of "$peer_rounds" taskset -c "$cpus" bzip2 -9 -c "$f"); bz="$(wall "$r") / $(cpu "$r")"; fi
        if have lbzip2; then r=$(best_of "$peer_rounds" taskset -c "$cpus" lbzip2 -9 -n "$n" -c "$f"); lbz="$(wall "$r") / $(cpu "$r")"; fi
        if have bzip3; then r=$(best_of "$peer_rounds" taskset -c "$cpus" bzip3 -j "$n" -c "$f"); bz3="$(wall "$r") / $(cpu "$r")"; fi
        if have xz; then r=$(best_of "$peer_rounds" taskset -c "$cpus" xz -6 -T"$n" -c "$f"); xzt="$(wall "$r") / $(cpu "$r")"; fi
        if have zstd; then r=$(best_of "$peer_rounds" taskset -c "$cpus" zstd -q -9 -T"$n" -c "$f"); zs="$(wall "$r") / $(cpu "$r")"; fi
        printf "%-5s %15s %15s %7s %7s %14s %14s %14s %14s %14s\n" "$n" "$b" "$q" "$xb" "$xq" "$bz" "$lbz" "$bz3" "$xzt" "$zs"
    done
    echo "sizes: quelm $(stat -c %s "$tmp/p.qlm")$(have bzip2 && echo ", bzip2 -9 $(bzip2 -9 -c "$f" | wc -c)")$(have bzip3 && echo ", bzip3 $(bzip3 -c "$f" | wc -c)")$(have xz && echo ", xz -6 $(xz -6 -T0 -c "$f" | wc -c)")$(have zstd && echo ", zstd -9 $(zstd -q -9 -T0 -c "$f" | wc -c)")"
    [ -x "$stages" ] && taskset -c 0 "$stages" "$f" "$model"
    echo
done
