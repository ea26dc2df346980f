#!/usr/bin/env bash
# Peak resident memory of quelm per model size, on one, two, four and eight
# processors: the largest peak seen compressing and restoring text and random
# bytes (MiB), the table of the README's model sizes. Each column is one CPU
# set given to taskset; quelm runs with its default thread count there (one
# worker fewer than the processors). On one or two processors the inputs are
# one, two and six chunks long (six fill the four walks restoring takes
# there); on P > 2 processors they are P+2 chunks, enough to fill every chunk
# buffer the plans allow. Every round trip is checked with cmp.
#
# usage: bench/memory_table.sh [-q QUELM] [-m "1 2 ... 10"] [-t TEXT] [-c "SET SET ..."]
#   TEXT: text to repeat up to each input's length (default: the corpus's large
#   source tar, from bench/make_corpus.sh)
#   SET: a taskset CPU list, one per column (default "0 0,1 0-3 0-7")
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
quelm=$here/../build/quelm
models="1 2 3 4 5 6 7 8 9 10"
text=$here/corpus/large_linux_source.tar
sets="0 0,1 0-3 0-7"
while getopts "q:m:t:c:" opt; do
    case $opt in
        q) quelm=$OPTARG ;;
        m) models=$OPTARG ;;
        t) text=$OPTARG ;;
        c) sets=$OPTARG ;;
        *) exit 2 ;;
    esac
done
[ -r "$text" ] || { echo "no text file $text (run bench/make_corpus.sh or give -t)" >&2; exit 1; }
read -r -a pins <<<"$sets"
procs=()
for pin in "${pins[@]}"; do procs+=("$(taskset -c "$pin" nproc)"); done
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# The input lengths, in chunks, measured on $1 processors.
lengths_for() {
    if [ "$1" -le 2 ]; then echo 1 2 6; else echo $(($1 + 2)); fi
}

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

printf "%-3s %10s" N "chunk MiB"
for p in "${procs[@]}"; do printf " %19s" "compress/restore $p"; done
printf "\n"
for m in $models; do
    chunk=$((1 << (m + 18)))
    best_c=() best_d=()  # largest peak per column
    for i in "${!pins[@]}"; do best_c[i]=0 best_d[i]=0; done
    # Each length once, for every column that measures it.
    for n in $(for p in "${procs[@]}"; do lengths_for "$p"; done | tr ' ' '\n' | sort -nu); do
        length=$((n * chunk))
        repeat_to "$text" "$length" "$tmp/text"
        head -c "$length" /dev/urandom >"$tmp/random"
        for input in text random; do
            for i in "${!pins[@]}"; do
                case " $(lengths_for "${procs[i]}") " in *" $n "*) ;; *) continue ;; esac
                c=$(peak "${pins[i]}" "$quelm" c "$m" "$tmp/$input" "$tmp/packed")
                d=$(peak "${pins[i]}" "$quelm" d "$tmp/packed" "$tmp/restored")
                cmp -s "$tmp/$input" "$tmp/restored" || {
                    echo "round trip differs: model $m, $input of $n chunks, ${procs[i]} processors" >&2
                    exit 1
                }
                [ "$c" -gt "${best_c[i]}" ] && best_c[i]=$c
                [ "$d" -gt "${best_d[i]}" ] && best_d[i]=$d
                rm -f "$tmp/packed" "$tmp/restored"
            done
        done
        rm -f "$tmp/text" "$tmp/random"
    done
    printf "%-3s %10s" "$m" "$(awk -v ch=$((chunk >> 20)) 'BEGIN { print ch ? ch : "0.5" }')"
    for i in "${!pins[@]}"; do
        printf " %19s" "$(awk -v c="${best_c[i]}" -v d="${best_d[i]}" 'BEGIN { printf "%.0f / %.0f", c / 1024, d / 1024 }')"
    done
    printf "\n"
done
