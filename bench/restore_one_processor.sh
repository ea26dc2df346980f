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
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

if [ $# -eq 0 ]; then
    cat >"$tmp/noisy.c" <<'C'
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
static uint32_t s = 12345;
static double noise(double scale) {
    double a = 0;
    for (int i = 0; i < 4; i++) { s = s * 1664525u + 1013904223u; a += (s >> 8) / 16777216.0; }
    return (a - 2.0) * scale;
}
static void put(unsigned char* p, uint32_t v, int n) { for (int i = 0; i < n; i++) p[i] = (unsigned char)(v >> (8 * i)); }
static unsigned char clamp(double v) { return v < 0 ? 0 : v > 255 ? 255 : (unsigned char)v; }
int main(int argc, char** argv) {
    if (argc > 1 && strcmp(argv[1], "image") == 0) {
        /* 24-bit image, 5800 x 5800: gradients with noise of a few levels. */
        const uint32_t w = 5800, h = 5800, row = w * 3, bytes = row * h;
        unsigned char hd[54] = {0};
        memcpy(hd, "BM", 2); put(hd + 2, 54 + bytes, 4); put(hd + 10, 54, 4); put(hd + 14, 40, 4);
        put(hd + 18, w, 4); put(hd + 22, h, 4); put(hd + 26, 1, 2); put(hd + 28, 24, 2); put(hd + 34, bytes, 4);
        fwrite(hd, 1, 54, stdout);
        static unsigned char line[5800 * 3];
        for (uint32_t y = 0; y < h; y++) {
            for (uint32_t x = 0; x < w; x++) {
                line[3 * x] = clamp(128 + 100 * sin(x * 0.002 + y * 0.001) + noise(12));
                line[3 * x + 1] = clamp(128 + 90 * cos(y * 0.0017) + noise(12));
                line[3 * x + 2] = clamp(x * 255.0 / w + noise(12));
            }
            fwrite(line, 1, row, stdout);
        }
        return 0;
    }
    /* 16-bit stereo audio: two sines with a sum of four uniform draws as noise. */
    const uint32_t frames = 25000000, bytes = frames * 4;
    unsigned char hd[44];
    memcpy(hd, "RIFF", 4); put(hd + 4, 36 + bytes, 4); memcpy(hd + 8, "WAVEfmt ", 8);
    put(hd + 16, 16, 4); put(hd + 20, 1, 2); put(hd + 22, 2, 2); put(hd + 24, 44100, 4);
    put(hd + 28, 44100 * 4, 4); put(hd + 32, 4, 2); put(hd + 34, 16, 2); memcpy(hd + 36, "data", 4); put(hd + 40, bytes, 4);
    fwrite(hd, 1, 44, stdout);
    int16_t buf[8192];
    for (uint32_t t = 0; t < frames;) {
        int k = 0;
        for (; k < 8192 && t < frames; k += 2, t++) {
            buf[k] = (int16_t)(8000 * sin(t * 0.0031) + noise(1500));
            buf[k + 1] = (int16_t)(6000 * sin(t * 0.0047 + 1) + noise(1500));
        }
        fwrite(buf, 2, k, stdout);
    }
    return 0;
}
C
    cc -O2 -o "$tmp/noisy" "$tmp/noisy.c" -lm
    "$tmp/noisy" >"$tmp/noise.wav"
    "$tmp/noisy" image >"$tmp/noise.bmp"
    set -- "$tmp/noise.wav" "$tmp/noise.bmp"
fi

# "wall cpu" of one restoration; the restored file goes to $tmp/r.
timed() {
    /usr/bin/time -o "$tmp/t" -f "%e %U %S" taskset -c "$cpu" "$1" d "$2" "$tmp/r" >/dev/null 2>&1
    awk '{ printf "%s %.2f\n", $1, $2 + $3 }' "$tmp/t"
}

# Peak resident MiB of one restoration.
peak() {
    /usr/bin/time -o "$tmp/m" -f "%M" taskset -c "$cpu" "$1" d "$2" "$tmp/r" >/dev/null 2>&1
    rm -f "$tmp/r"
    echo $(($(cat "$tmp/m") / 1024))
}

printf "%-10s %11s %7s %8s %8s %7s %8s %8s %8s\n" file bytes "base s" "base cpu" "base MiB" "new s" "new cpu" "new MiB" "x faster"
for f in "$@"; do
    name=$(basename "$f")
    "$quelm" c "$model" "$f" "$tmp/p.qlm" >/dev/null
    "$baseline" c "$model" "$f" "$tmp/b.qlm" >/dev/null
    cmp -s "$tmp/p.qlm" "$tmp/b.qlm" || { echo "$name: the two binaries compress differently" >&2; exit 1; }
    bw=; bc=; nw=; nc=
    for _ in $(seq "$rounds"); do
        read -r w c < <(timed "$baseline" "$tmp/p.qlm")
        cmp -s "$f" "$tmp/r" || { echo "$name: the baseline restores other bytes" >&2; exit 1; }
        if [ -z "$bw" ] || awk "BEGIN { exit !($w < $bw) }"; then bw=$w; bc=$c; fi
        read -r w c < <(timed "$quelm" "$tmp/p.qlm")
        cmp -s "$f" "$tmp/r" || { echo "$name: restored data differs" >&2; exit 1; }
        if [ -z "$nw" ] || awk "BEGIN { exit !($w < $nw) }"; then nw=$w; nc=$c; fi
        rm -f "$tmp/r"
    done
    printf "%-10s %11s %7s %8s %8s %7s %8s %8s %8s\n" "$name" "$(stat -c %s "$f")" "$bw" "$bc" \
        "$(peak "$baseline" "$tmp/p.qlm")" "$nw" "$nc" "$(peak "$quelm" "$tmp/p.qlm")" \
        "$(awk "BEGIN { printf \"%.2f\", $bw / $nw }")"
done
