#!/usr/bin/env bash
# Peak resident memory of quelm per model size, on one, two, four and eight
# processors: the largest peak seen compressing and restoring four kinds of
# input (a source tar, a plain text, x86-64 executables and random bytes), in
# MiB rounded up. Compressing is measured both with quelm writing a file and
# with qlm writing to its standard output, restoring with quelm. Each column is one CPU set given to taskset; quelm runs with
# its default thread count there (one worker fewer than the processors).
#
# Input lengths: on one or two processors one, two and six chunks (six fill
# the four walks restoring takes there); on P > 2 processors P+2 chunks,
# enough to fill every chunk buffer the plans allow. Where 48 MiB is longer
# than all of these (small model sizes) a 48 MiB input is measured too: a
# long run of small chunks can peak above a short one. Each input is its file
# repeated from its start up to the length. Every round trip is checked with
# cmp. On the one-processor column, the longest inputs are also restored with
# `qlm -M 1`, which walks one sort block at a time: the "one walk" figure.
#
# The table goes to standard output and, as tab-separated values with a
# header saying how and when it was measured, to TSV (default
# doc/memory_table.tsv, from which scripts/memory_docs.sh and the build
# generate the documents' tables).
#
# usage: bench/memory_table.sh [-q QUELM] [-Q QLM] [-m "1 2 ... 10"] [-s SOURCE]
#            [-x TEXT] [-e ELF] [-k KINDS] [-b N] [-c "SET SET ..."] [-p] [-o TSV]
#        bench/memory_table.sh -j [-o TSV] PART.tsv...
#   SOURCE: source tar (default: the corpus's large source tar, from
#           bench/make_corpus.sh)
#   TEXT:   plain text (default: the .rst and .txt files of SOURCE's
#           Documentation/ directory, one after another)
#   ELF:    executables (default: the ELF files of /usr/bin in name order,
#           up to 256 MiB)
#   KINDS:  the kinds to measure (default "source text elf random")
#   -b N:   from model size N up, measure only the six-chunk inputs on one and
#           two processors (the shorter ones take a third of the time there
#           and peak lower)
#   SET:    a taskset CPU list, one per column (default "0 0,1 0-3 0-7")
#   -p:     measure the columns at once; give disjoint CPU sets (such as
#           "0 1,2 3-6 7-14"): peak memory is per process, so this does not
#           change the figures, only the time the run takes
#   -j:     join tables measured in parts (other model sizes, kinds or CPU
#           sets at the same time) into one, the largest figure per cell
# Each measurement is logged on standard error.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"
quelm=$here/../build/quelm
qlm=$here/../build/qlm
models="1 2 3 4 5 6 7 8 9 10"
source=$here/corpus/large_linux_source.tar
text=
elf=
sets="0 0,1 0-3 0-7"
parallel=0
join=0
kinds="source text elf random"
from=99
tsv=$here/../doc/memory_table.tsv
while getopts "q:Q:m:s:x:e:k:b:c:pjo:" opt; do
    case $opt in
        q) quelm=$OPTARG ;;
        Q) qlm=$OPTARG ;;
        m) models=$OPTARG ;;
        s) source=$OPTARG ;;
        x) text=$OPTARG ;;
        e) elf=$OPTARG ;;
        c) sets=$OPTARG ;;
        k) kinds=$OPTARG ;;
        b) from=$OPTARG ;;
        p) parallel=1 ;;
        j) join=1 ;;
        o) tsv=$OPTARG ;;
        *) exit 2 ;;
    esac
done
shift $((OPTIND - 1))

if [ "$join" = 1 ]; then
    [ $# -gt 0 ] || { echo "-j needs the tables to join" >&2; exit 2; }
    # Comment lines of the first part, then per model size the largest
    # figure of each column (by its name) over the parts, "-" where none.
    awk -F '\t' -v OFS='\t' '
        FNR == 1 { part++ }
        /^#/ { if (part == 1) print; next }
        $1 == "model" {
            for (k = 1; k <= NF; k++) {
                name[k] = $k
                if (!($k in known)) { known[$k] = 1; col[++cols] = $k }
            }
            next
        }
        {
            if (!($1 in seen)) { seen[$1] = 1; order[++n] = $1 }
            for (k = 2; k <= NF; k++)
                if ($k != "-" && (!(($1, name[k]) in best) || $k + 0 > best[$1, name[k]] + 0)) best[$1, name[k]] = $k
        }
        END {
            line = col[1]
            for (k = 2; k <= cols; k++) line = line OFS col[k]
            print line
            for (j = 1; j <= n; j++) {
                m = order[j]; line = m
                for (k = 2; k <= cols; k++) line = line OFS ((m, col[k]) in best ? best[m, col[k]] : "-")
                print line
            }
        }' "$@" | sort -t "$(printf '\t')" -k1,1 -s -n >"$tsv.new"
    mv "$tsv.new" "$tsv"
    cat "$tsv"
    exit 0
fi
[ -r "$source" ] || { echo "no source tar $source (run bench/make_corpus.sh or give -s)" >&2; exit 1; }
read -r -a pins <<<"$sets"
procs=()
for pin in "${pins[@]}"; do procs+=("$(taskset -c "$pin" nproc)"); done
tmp=$bench_tmp

if [ -z "$text" ]; then
    text=$tmp/text.src
    # The tar may be cut short inside a member: keep what was extracted.
    tar -xOf "$source" --wildcards '*/Documentation/*.rst' '*/Documentation/*.txt' >"$text" 2>/dev/null || true
    [ -s "$text" ] || { echo "no Documentation text in $source (give -x)" >&2; exit 1; }
fi
if [ -z "$elf" ]; then
    elf=$tmp/elf.src
    : >"$elf"
    for f in /usr/bin/*; do
        [ -f "$f" ] && [ "$(head -c 4 "$f" | od -An -tx1 | tr -d ' ')" = 7f454c46 ] || continue
        cat "$f" >>"$elf"
        [ "$(stat -c %s "$elf")" -lt $((256 << 20)) ] || break
    done
    [ -s "$elf" ] || { echo "no ELF files in /usr/bin (give -e)" >&2; exit 1; }
fi
declare -A file_of=([source]=$source [text]=$text [elf]=$elf)

# The input lengths in bytes measured on $1 processors at model size $3
# (chunk size $2).
lengths_for() {
    local p=$1 chunk=$2 m=$3 n longest=0 out=()
    if [ "$p" -gt 2 ]; then set -- $((p + 2)); elif [ "$m" -ge "$from" ]; then set -- 6; else set -- 1 2 6; fi
    for n in "$@"; do
        out+=($((n * chunk)))
        [ $((n * chunk)) -gt $longest ] && longest=$((n * chunk))
    done
    [ $((48 << 20)) -gt $longest ] && out+=($((48 << 20)))
    echo "${out[@]}"
}

# The first $2 bytes of $1 repeated as often as needed, into $3; random
# bytes when $1 is "random".
make_input() {
    local src=$1 length=$2 out=$3
    if [ "$src" = random ]; then
        head -c "$length" /dev/urandom >"$out"
        return
    fi
    : >"$out"
    while [ "$(stat -c %s "$out")" -lt "$length" ]; do cat "$src" >>"$out"; done
    truncate -s "$length" "$out"
}

# Peak KiB of one command pinned to $2, its standard output to $1.
peak() {
    local out=$1 pin=$2 r
    shift 2
    r=$(timed "$out" taskset -c "$pin" "$@") || return 1
    echo "${r##* }"
}

# KiB to MiB, rounded up.
mib() { echo $((($1 + 1023) / 1024)); }

# Measures column $1 into $tmp/col$1: one line per model size, "N compress
# restore one-walk" in MiB (one-walk "-" except on one processor).
measure_column() {
    local i=$1 pin=${pins[$1]} p=${procs[$1]} dir=$tmp/c$1 m chunk length kind best_c best_d walk c q d w
    mkdir -p "$dir"
    : >"$tmp/col$i"
    for m in $models; do
        chunk=$((1 << (m + 18)))
        best_c=0 best_d=0 walk=0
        local lengths longest=0
        lengths=$(lengths_for "$p" "$chunk" "$m")
        for length in $lengths; do [ "$length" -gt "$longest" ] && longest=$length; done
        for length in $lengths; do
            for kind in $kinds; do
                make_input "${file_of[$kind]:-random}" "$length" "$dir/in"
                c=$(peak "$dir/out" "$pin" "$quelm" c "$m" "$dir/in" "$dir/packed")
                # qlm writing to its standard output holds more than quelm
                # writing a file: the larger of the two counts.
                q=$(peak "$dir/packed.qlm" "$pin" "$qlm" "-$m" -c "$dir/in")
                cmp -s "$dir/packed" "$dir/packed.qlm" || {
                    echo "qlm -$m -c and quelm c $m differ: $kind of $length bytes, $p processors" >&2
                    return 1
                }
                rm -f "$dir/packed.qlm"
                echo "model $m, $kind, $length bytes, $p processors: $c KiB to a file, $q KiB to standard output" >&2
                [ "$q" -gt "$c" ] && c=$q
                d=$(peak "$dir/out" "$pin" "$quelm" d "$dir/packed" "$dir/restored")
                cmp -s "$dir/in" "$dir/restored" || {
                    echo "round trip differs: model $m, $kind of $length bytes, $p processors" >&2
                    return 1
                }
                echo "model $m, $kind, $length bytes, $p processors: $c / $d KiB" >&2
                [ "$c" -gt "$best_c" ] && best_c=$c
                [ "$d" -gt "$best_d" ] && best_d=$d
                rm -f "$dir/restored"
                if [ "$p" = 1 ] && [ "$length" = "$longest" ]; then
                    w=$(peak "$dir/restored" "$pin" "$qlm" -d -M 1 -c "$dir/packed")
                    cmp -s "$dir/in" "$dir/restored" || {
                        echo "one-walk round trip differs: model $m, $kind of $length bytes" >&2
                        return 1
                    }
                    echo "model $m, $kind, $length bytes, one walk: $w KiB" >&2
                    [ "$w" -gt "$walk" ] && walk=$w
                    rm -f "$dir/restored"
                fi
                rm -f "$dir/in" "$dir/packed"
            done
        done
        if [ "$p" = 1 ]; then walk=$(mib "$walk"); else walk=-; fi
        echo "$m $(mib "$best_c") $(mib "$best_d") $walk" >>"$tmp/col$i"
        echo "model $m on $p processors: $(mib "$best_c") / $(mib "$best_d") MiB" >&2
    done
}

started=$(date -u +%Y-%m-%d)
pids=()
for i in "${!pins[@]}"; do
    if [ "$parallel" = 1 ]; then
        measure_column "$i" &
        pids+=($!)
    else
        measure_column "$i"
    fi
done
for pid in "${pids[@]}"; do wait "$pid"; done

one=
for i in "${!pins[@]}"; do [ "${procs[i]}" = 1 ] && one=$i; done
commit=$(git -C "$here" rev-parse --short HEAD 2>/dev/null || echo unknown)
{
    printf '# Peak resident memory in MiB (rounded up), measured by bench/memory_table.sh from %s to %s\n' \
        "$started" "$(date -u +%Y-%m-%d)"
    printf '# at commit %s on a %s-processor machine with %s GiB: the largest over a source tar, a\n' \
        "$commit" "$(nproc --all)" "$(awk '/MemTotal/ { printf "%.0f", $2 / 1048576 }' /proc/meminfo)"
    printf '# plain text, x86-64 executables and random bytes; one_walk: restoring with qlm -M 1 on one processor\n'
    printf 'model\tchunk_bytes'
    for p in "${procs[@]}"; do printf '\tcompress_%s' "$p"; done
    for p in "${procs[@]}"; do printf '\trestore_%s' "$p"; done
    printf '\tone_walk\n'
    for m in $models; do
        printf '%s\t%s' "$m" $((1 << (m + 18)))
        for i in "${!pins[@]}"; do printf '\t%s' "$(awk -v m="$m" '$1 == m { print $2 }' "$tmp/col$i")"; done
        for i in "${!pins[@]}"; do printf '\t%s' "$(awk -v m="$m" '$1 == m { print $3 }' "$tmp/col$i")"; done
        if [ -n "$one" ]; then
            printf '\t%s\n' "$(awk -v m="$m" '$1 == m { print $4 }' "$tmp/col$one")"
        else
            printf '\t-\n'
        fi
    done
} >"$tmp/table.tsv"
mv "$tmp/table.tsv" "$tsv"
column -t -s "$(printf '\t')" <(grep -v '^#' "$tsv")
