#!/usr/bin/env bash
# Peak resident memory of qlm with independent members (-B), per model size:
# members of a fixed number of chunks of the model size, compressed and
# restored through standard output on each CPU set given (qlm gets -T P),
# every round trip checked with cmp. The figure is GNU time's %M in MiB.
#
# usage: bench/members_memory.sh [-d BUILD_DIR] [-i INPUT] [-m "1 3 5 7"]
#                                [-k CHUNKS] [-s "CPUSETS"]
#   -i  input (default bench/corpus/members/mixed.bin, made by
#       bench/members_scaling.sh -i)
#   -m  model sizes (default "1 3 5 7")
#   -k  chunks of the model size in a member (default 4)
#   -s  CPU sets, one column each (default "13-14 11-14 7-14")
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"
build=$here/../build
input=$here/corpus/members/mixed.bin
models="1 3 5 7"
chunks=4
sets="13-14 11-14 7-14"
while getopts "d:i:m:k:s:" opt; do
    case $opt in
        d) build=$OPTARG ;;
        i) input=$OPTARG ;;
        m) models=$OPTARG ;;
        k) chunks=$OPTARG ;;
        s) sets=$OPTARG ;;
        *) exit 2 ;;
    esac
done
qlm=$build/qlm
[ -x "$qlm" ] || { echo "no $qlm: build first" >&2; exit 1; }
[ -f "$input" ] || { echo "no $input: run bench/members_scaling.sh -i first" >&2; exit 1; }

packed=$bench_tmp/packed
back=$bench_tmp/back
size=$(stat -c %s "$input")
echo "$(basename "$input"), $size bytes; members of $chunks chunks; peak MiB compress / restore"
header="| model size | member size | members |"
rule="|---:|---:|---:|"
for set in $sets; do
    header+=" $(cpu_count "$set") processors |"
    rule+="---:|"
done
echo "$header"
echo "$rule"
for n in $models; do
    member=$(( (256 << 10 << n) * chunks ))
    count=$(( (size + member - 1) / member ))
    row="| $n | $((member >> 20)) MiB | $count |"
    for set in $sets; do
        p=$(cpu_count "$set")
        c=$(timed "$packed" taskset -c "$set" "$qlm" "-$n" -B "$member" -T "$p" -c "$input")
        d=$(timed "$back" taskset -c "$set" "$qlm" -d -T "$p" -c "$packed")
        cmp -s "$input" "$back" || { echo "model $n on $set: the restored file differs" >&2; exit 1; }
        row+=" $(( ${c##* } / 1024 )) / $(( ${d##* } / 1024 )) |"
        echo "  model $n, $p processors: compress $c, restore $d (wall cpu KiB)" >&2
    done
    echo "$row"
done
