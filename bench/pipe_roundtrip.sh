#!/usr/bin/env bash
# A large stream through pipes: `cat | qlm | ...` and back through `qlm -d`,
# with the restored bytes compared by SHA-256, the wall time of each
# direction and each process's peak memory; bzip2 -9 on the same stream in
# the same run for the speed ratios. Inputs of 4 GiB or more are written as
# several members, and a piped input is read ahead into a temporary file
# ($TMPDIR), so the stream needs about its own size free there plus the
# input file and the compressed file.
#
# usage: bench/pipe_roundtrip.sh QLM [SIZE [MODEL]]
#   QLM    the qlm executable (e.g. build/qlm)
#   SIZE   bytes of the stream, as head -c takes it (default 5G)
#   MODEL  model size (default 5)
# The stream is a tar of /usr/include, /usr/share and /usr/lib (what this
# machine has), repeated up to SIZE; it is made once in $WORK (default a
# new directory in $TMPDIR) and removed at the end unless KEEP=1.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

qlm=$(realpath "$1")
size=${2:-5G}
model=${3:-5}
work=${WORK:-$(mktemp -d "${TMPDIR:-/tmp}/pipe-roundtrip.XXXXXX")}
mkdir -p "$work"
[ "${KEEP:-0}" = 1 ] || remove_at_exit "$work"
cd "$work"

if [ ! -s stream ]; then
    echo "making the stream ($size bytes)..." >&2
    wanted=$(numfmt --from=iec "$size")
    : > stream
    while [ "$(stat -c %s stream)" -lt "$wanted" ]; do
        tar -cf - /usr/include /usr/share /usr/lib 2>/dev/null >> stream || true
    done
    truncate -s "$wanted" stream
fi
bytes=$(stat -c %s stream)
want=$(sha256sum < stream | cut -d' ' -f1)

# Each pipeline stage under /usr/bin/time: "seconds user system peak_kib" in its log.
cat stream | time_into qlm.c.time "$qlm" "-$model" -T0 > stream.qlm
cat stream.qlm | time_into qlm.d.time "$qlm" -d -T0 | sha256sum | cut -d' ' -f1 > qlm.sum
cat stream | time_into bzip2.c.time bzip2 -9 > stream.bz2
cat stream.bz2 | time_into bzip2.d.time bzip2 -d | sha256sum | cut -d' ' -f1 > bzip2.sum

[ "$(cat qlm.sum)" = "$want" ] || { echo "qlm: the restored stream differs" >&2; exit 1; }
[ "$(cat bzip2.sum)" = "$want" ] || { echo "bzip2: the restored stream differs" >&2; exit 1; }

read -r qc _ _ qcm < qlm.c.time
read -r qd _ _ qdm < qlm.d.time
read -r bc _ _ bcm < bzip2.c.time
read -r bd _ _ bdm < bzip2.d.time
qsize=$(stat -c %s stream.qlm)
bsize=$(stat -c %s stream.bz2)
awk -v n="$bytes" -v qs="$qsize" -v bs="$bsize" -v qc="$qc" -v qd="$qd" -v bc="$bc" -v bd="$bd" \
    -v qcm="$qcm" -v qdm="$qdm" -v bcm="$bcm" -v bdm="$bdm" -v m="$model" 'BEGIN {
    mib = 1048576
    printf "stream: %.0f bytes, restored identical (SHA-256)\n", n
    printf "| | compressed bytes | ratio | compress s | MiB/s | restore s | MiB/s | peak MiB compress / restore |\n"
    printf "|---|---|---|---|---|---|---|---|\n"
    printf "| qlm -%d -T0 | %.0f | %.3f | %.1f | %.1f | %.1f | %.1f | %.0f / %.0f |\n", m, qs, n / qs, qc, n / mib / qc, qd, n / mib / qd, qcm / 1024, qdm / 1024
    printf "| bzip2 -9 | %.0f | %.3f | %.1f | %.1f | %.1f | %.1f | %.0f / %.0f |\n", bs, n / bs, bc, n / mib / bc, bd, n / mib / bd, bcm / 1024, bdm / 1024
    printf "speed against bzip2 -9 in this run: compressing %.2fx, restoring %.2fx\n", bc / qc, bd / qd
}'
