#!/usr/bin/env bash
# Side-by-side figures: Quelm at the given model sizes next to bzip2 -9 and
# xz -9 on the same files, in the same run. CPU time (user + system) and peak
# resident memory come from /usr/bin/time; every round trip is checked with cmp.
#
# usage: bench/compare_peers.sh QUELM_EXE "MODEL..." FILE...
#   e.g. bench/compare_peers.sh build/quelm "5 9" bench/corpus/*.txt
set -euo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
exe=$1
models=$2
shift 2
work=$bench_tmp

# measure CMD...: runs CMD, prints "cpu_seconds peak_kib".
measure() {
    local r
    r=$(timed /dev/null "$@") || true
    echo "${r#* }"
}

printf "%-24s %-10s %12s %7s %9s %9s %8s %8s %10s %10s\n" \
    file coder bytes ratio c_cpu_s d_cpu_s c_MB/s d_MB/s c_peak_MiB d_peak_MiB
for file in "$@"; do
    size=$(stat -c %s "$file")
    name=$(basename "$file")
    rows=()
    run_row() {  # coder, compressed file, compress cmd (string), restore cmd (string)
        local coder=$1 packed=$2 ccmd=$3 dcmd=$4
        read -r ccpu cpeak < <(measure bash -c "$ccmd")
        read -r dcpu dpeak < <(measure bash -c "$dcmd")
        cmp -s "$file" "$work/restored" || { echo "round trip failed: $coder on $file" >&2; exit 1; }
        local csize
        csize=$(stat -c %s "$packed")
        awk -v f="$name" -v c="$coder" -v s="$size" -v z="$csize" -v cc="$ccpu" -v dc="$dcpu" \
            -v cp="$cpeak" -v dp="$dpeak" 'BEGIN {
                mb = s / 1048576;
                printf "%-24s %-10s %12d %7.3f %9.2f %9.2f %8.2f %8.2f %10.1f %10.1f\n",
                    f, c, z, z / s, cc, dc, (cc > 0 ? mb / cc : 0), (dc > 0 ? mb / dc : 0), cp / 1024, dp / 1024 }'
        rm -f "$packed" "$work/restored"
    }
    for m in $models; do
        run_row "quelm-$m" "$work/p.qlm" "'$exe' c $m '$file' '$work/p.qlm'" "'$exe' d '$work/p.qlm' '$work/restored'"
    done
    run_row "bzip2-9" "$work/p.bz2" "bzip2 -9 -c '$file' > '$work/p.bz2'" "bzip2 -d -c '$work/p.bz2' > '$work/restored'"
    run_row "xz-9" "$work/p.xz" "xz -9 -c '$file' > '$work/p.xz'" "xz -d -c '$work/p.xz' > '$work/restored'"
done
