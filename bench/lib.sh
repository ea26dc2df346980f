# shellcheck shell=bash
# What the benchmark scripts of bench/ share; they source it (it is not run
# on its own): a scratch directory, timing under /usr/bin/time, peer
# detection, processor counts of CPU lists and the generated noisy inputs.
#
#   bench_tmp                  a scratch directory, removed when the script exits
#   remove_at_exit PATH...     more to remove when the script exits
#   have CMD                   whether CMD is on PATH (a peer to compare with)
#   cpu_count LIST             processors in a taskset CPU list (0, 0-3, 1,2 ...)
#   time_into LOG CMD...       CMD under /usr/bin/time, "wall user system peak_KiB" in LOG
#   timed OUT CMD...           one run; prints "wall cpu peak_KiB"
#   best_of N OUT CMD...       N runs; prints "wall cpu peak_KiB" of the fastest
#   least_cpu N OUT CMD...     N runs; prints the least CPU seconds
#   make_include_tar OUT       a tar of /usr/include
#   make_noisy wave|image OUT  a noisy 16-bit stereo RIFF file or 24-bit "BM"
#                              image of about 100 MB, the same bytes every time
# Wall and CPU figures are seconds with two decimals; CPU is user + system.

_bench_remove=()
remove_at_exit() { _bench_remove+=("$@"); }
trap '[ ${#_bench_remove[@]} -eq 0 ] || rm -rf "${_bench_remove[@]}"' EXIT
bench_tmp=$(mktemp -d)
remove_at_exit "$bench_tmp"

# With PEERS=none the peers are left out: a run that only compares two builds.
have() { [ "${PEERS:-all}" != none ] && command -v "$1" >/dev/null 2>&1; }

cpu_count() {
    local part n=0
    for part in ${1//,/ }; do
        if [[ $part == *-* ]]; then n=$((n + ${part#*-} - ${part%-*} + 1)); else n=$((n + 1)); fi
    done
    echo "$n"
}

time_into() {
    local log=$1
    shift
    /usr/bin/time -o "$log" -f "%e %U %S %M" "$@"
}

# CMD's standard output goes to OUT; its standard error is shown only when it
# fails. Returns CMD's status. The figures are on the log's last line: before
# them /usr/bin/time notes a failed command's status.
timed() {
    local out=$1 log=$bench_tmp/time.$BASHPID err=$bench_tmp/stderr.$BASHPID status=0
    shift
    time_into "$log" "$@" >"$out" 2>"$err" || status=$?
    [ "$status" = 0 ] || cat "$err" >&2
    awk 'END { printf "%s %.2f %s\n", $1, $2 + $3, $4 }' "$log"
    return "$status"
}

# A failed run counts like any other, as the round-trip checks that follow
# the timings report wrong output.
best_of() {
    local n=$1 out=$2 best='' line
    shift 2
    for _ in $(seq "$n"); do
        line=$(timed "$out" "$@") || true
        if [ -z "$best" ] || awk -v a="${line%% *}" -v b="${best%% *}" 'BEGIN { exit !(a < b) }'; then best=$line; fi
    done
    echo "$best"
}

# best_of for two commands, given as the names of two arrays, run in turn
# (A B A B ...) so that a slow spell of a shared machine falls on both alike:
# prints A's best line, a "|", B's best line.
best_of_pair() {
    local n=$1 out=$2 best_a='' best_b='' line
    local -n cmd_a=$3 cmd_b=$4
    for _ in $(seq "$n"); do
        line=$(timed "$out" "${cmd_a[@]}") || true
        if [ -z "$best_a" ] || awk -v a="${line%% *}" -v b="${best_a%% *}" 'BEGIN { exit !(a < b) }'; then best_a=$line; fi
        line=$(timed "$out" "${cmd_b[@]}") || true
        if [ -z "$best_b" ] || awk -v a="${line%% *}" -v b="${best_b%% *}" 'BEGIN { exit !(a < b) }'; then best_b=$line; fi
    done
    echo "$best_a|$best_b"
}

least_cpu() {
    local n=$1 out=$2 best='' cpu line
    shift 2
    for _ in $(seq "$n"); do
        line=$(timed "$out" "$@") || true
        cpu=$(echo "$line" | cut -d' ' -f2)
        if [ -z "$best" ] || awk -v a="$cpu" -v b="$best" 'BEGIN { exit !(a < b) }'; then best=$cpu; fi
    done
    echo "$best"
}

make_include_tar() { tar -cf "$1" /usr/include 2>/dev/null; }

make_noisy() {
    local kind=$1 out=$2 exe=$bench_tmp/noisy
    if [ ! -x "$exe" ]; then
        cat >"$exe.c" <<'C'
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
/* Noise: a sum of four uniform draws of a fixed linear congruential sequence. */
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
    /* 16-bit stereo audio, 25 000 000 frames: two sines with noise. */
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
        cc -O2 -o "$exe" "$exe.c" -lm
    fi
    case $kind in
        wave) "$exe" >"$out" ;;
        image) "$exe" image >"$out" ;;
        *) echo "make_noisy: no kind $kind" >&2; return 2 ;;
    esac
}

# median VALUE...: the middle value (the mean of the two middle ones for an
# even count), two decimals.
median() {
    printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { if (NR % 2) m = v[(NR + 1) / 2]; else m = (v[NR / 2] + v[NR / 2 + 1]) / 2; printf "%.2f\n", m }'
}
