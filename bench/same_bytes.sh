#!/usr/bin/env bash
# Checks that two builds write the same compressed bytes and that the newer
# one restores them, on one processor and on eight:
#   bench/same_bytes.sh OLD_QUELM NEW_QUELM FILE...
# For each file, model size (MODELS, default "1 5 9 10") and processor set
# (one processor, then eight), prints a line "file model processors
# same|DIFFERENT restored|WRONG", and exits 1 if any line is not "same restored".
set -euo pipefail
[ $# -ge 3 ] || { echo "usage: $0 OLD_QUELM NEW_QUELM FILE..." >&2; exit 2; }
old=$1 new=$2
shift 2
models=${MODELS:-1 5 9 10}
one=${ONE_CPU:-9}
eight=${EIGHT_CPUS:-7-14}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
status=0
for file in "$@"; do
  for model in $models; do
    for cpus in "$one" "$eight"; do
      taskset -c "$cpus" "$old" c "$model" "$file" "$work/old" >/dev/null
      taskset -c "$cpus" "$new" c "$model" "$file" "$work/new" >/dev/null
      same=same restored=restored
      cmp -s "$work/old" "$work/new" || { same=DIFFERENT; status=1; }
      taskset -c "$cpus" "$new" d "$work/old" "$work/back" >/dev/null
      cmp -s "$file" "$work/back" || { restored=WRONG; status=1; }
      processors=$(taskset -c "$cpus" nproc)
      printf '%s %s %s %s %s\n' "$(basename "$file")" "$model" "$processors" "$same" "$restored"
      rm -f "$work/old" "$work/new" "$work/back"
    done
  done
done
exit $status
