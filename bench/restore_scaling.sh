#!/usr/bin/env bash
# Restoring on 1, 2, 4 and 8 processors: wall seconds of `quelm d` pinned
# with taskset to processors 0, 0-1, 0-3 and 0-7, best of the rounds, for a
# baseline binary and the current one in the same run, beside bzip2 -d,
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

# Best wall seconds of the command over the rounds; its output goes to $tmp/out.
best() {
    local b=
    for _ in $(seq "$rounds"); do
        /usr/bin/time -o "$tmp/t" -f "%e" "$@" >"$tmp/out" 2>/dev/null
        local t
        t=$(cat "$tmp/t")
        if [ -z "$b" ] || awk "BEGIN { exit !($t < $b) }"; then b=$t; fi
    done
    echo "$b"
}

have() { command -v "$1" >/dev/null 2>&1; }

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
        n=$(($(echo "$cpus" | sed 's/.*-//') + 1))
        b=-
        if [ -n "$baseline" ]; then
            b=$(best taskset -c "$cpus" "$baseline" d "$tmp/p.qlm" "$tmp/r")
            [ -z "$base_one" ] && base_one=$b
        fi
        q=$(best taskset -c "$cpus" "$quelm" d "$tmp/p.qlm" "$tmp/r")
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
