#!/usr/bin/env bash
# Builds the libFuzzer harnesses with clang, AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs each one for a bounded time from the
# seed corpus in fuzz/corpus. A crash, leak or sanitizer report fails the run;
# the input that caused it is left in the working directory as crash-*.
#
# The longest input per harness: the ones that compress or restore whole files
# take inputs over 65,535 bytes, the shortest chunk the phrase dictionary
# works on; dictionary_expand takes the dictionary streams of such chunks; the
# other unit harnesses stay small.
#
# usage: scripts/fuzz.sh [SECONDS_PER_HARNESS]   (default 60)
set -euo pipefail

seconds=${1:-60}
root=$(cd "$(dirname "$0")/.." && pwd)
build=${QUELM_FUZZ_BUILD_DIR:-$root/build-fuzz}

CC=clang CXX=clang++ cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DQUELM_SANITIZE=ON -DQUELM_BUILD_FUZZ=ON -DQUELM_BUILD_TESTS=OFF -DQUELM_BUILD_PYTHON=OFF -DQUELM_WERROR=ON >/dev/null
cmake --build "$build" -j"$(nproc)" >/dev/null

status=0
max_len_of() {
    case $1 in
        restore | roundtrip | damage | list) echo 200000 ;;
        dictionary_expand) echo 65536 ;;
        *) echo 8192 ;;
    esac
}

for harness in restore roundtrip damage list sort_inverse rank_decode dictionary_expand; do
    corpus=$(mktemp -d)
    cp -r "$root/fuzz/corpus/$harness/." "$corpus/" 2>/dev/null || true
    echo "fuzzing $harness for ${seconds}s"
    if ! "$build/fuzz/${harness}_fuzz" -max_total_time="$seconds" -rss_limit_mb=2560 -max_len="$(max_len_of "$harness")" \
        -print_final_stats=1 "$corpus" >"$build/$harness.log" 2>&1; then
        echo "fuzzer $harness found a fault:" >&2
        tail -40 "$build/$harness.log" >&2
        status=1
    else
        grep -E '^(Done|stat::number_of_executed_units)' "$build/$harness.log" || true
    fi
    rm -rf "$corpus"
done
exit $status
