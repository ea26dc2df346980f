#!/usr/bin/env bash
# The fast coder (taken for JPEG files) against gzip -6 on the same JPEG files,
# in the same run. The JPEGs are made here: photo-like synthetic images from a
# fixed seed, encoded by cjpeg at quality 85. Each command runs five times and
# the least CPU time (user + system) counts; every round trip is checked.
#
# usage: bench/fast_vs_gzip.sh [QUELM_EXE]   (default: builds build/quelm)
# On a shared machine, pin it to one processor: taskset -c 3 bench/fast_vs_gzip.sh
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
scripts/deps.sh libjpeg-turbo-progs gzip
if [ $# -ge 1 ]; then
  exe=$1
else
  cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build build -j "${JOBS:-$(nproc)}" --target quelm >/dev/null
  exe=build/quelm
fi
source bench/lib.sh
work=$bench_tmp

python3 - "$work" <<'PY'
import math, random, sys
out = sys.argv[1]
w, h = 4000, 3000
for k in range(3):
    rng = random.Random(1000 + k)
    # Shading across the columns from a few waves per colour, with grain noise;
    # 64 such rows, each output row one of them shifted and brightened by a
    # wave down the image (bytes.translate keeps this fast).
    waves = [[(rng.uniform(15, 400), rng.uniform(0, 6), rng.uniform(10, 40)) for _ in range(4)] for c in range(3)]
    def value(x, c):
        return sum(a * math.sin(x / f + p) for f, p, a in waves[c])
    shade = [value(x // 3, x % 3) for x in range(3 * w)]
    rows = [bytes(max(0, min(255, int(96 + s + rng.gauss(0, 14)))) for s in shade) for _ in range(64)]
    with open(f"{out}/photo{k}.ppm", "wb") as f:
        f.write(b"P6\n%d %d\n255\n" % (w, h))
        for y in range(h):
            lift = int(40 + 30 * math.sin(y / (53 + 11 * k)))
            table = bytes(min(255, v + lift) for v in range(256))
            row = rows[rng.randrange(64)]
            cut = 3 * rng.randrange(w)
            f.write((row[cut:] + row[:cut]).translate(table))
PY
for k in 0 1 2; do cjpeg -quality 85 "$work/photo$k.ppm" > "$work/photo$k.jpg"; done

# best_cpu CMD: least user+system seconds of five runs.
best_cpu() { least_cpu 5 /dev/null bash -c "$1"; }

total=0 q_size=0 g_size=0 qc=0 qd=0 gc=0 gd=0
for k in 0 1 2; do
  f="$work/photo$k.jpg"
  size=$(stat -c %s "$f")
  t_qc=$(best_cpu "'$exe' c 1 '$f' '$work/q'")
  t_qd=$(best_cpu "'$exe' d '$work/q' '$work/q.out'")
  cmp "$f" "$work/q.out"
  t_gc=$(best_cpu "gzip -6 -c '$f' > '$work/g.gz'")
  t_gd=$(best_cpu "gzip -d -c '$work/g.gz' > '$work/g.out'")
  cmp "$f" "$work/g.out"
  total=$((total + size))
  q_size=$((q_size + $(stat -c %s "$work/q")))
  g_size=$((g_size + $(stat -c %s "$work/g.gz")))
  read -r qc qd gc gd < <(awk -v a="$qc" -v b="$qd" -v c="$gc" -v d="$gd" \
      -v e="$t_qc" -v f="$t_qd" -v g="$t_gc" -v h="$t_gd" 'BEGIN { print a + e, b + f, c + g, d + h }')
done

awk -v n="$total" -v q="$q_size" -v g="$g_size" -v qc="$qc" -v qd="$qd" -v gc="$gc" -v gd="$gd" 'BEGIN {
  printf "3 JPEG files, %d bytes in all\n", n
  printf "%-10s %12s %8s %12s %12s\n", "coder", "bytes", "size", "compress_s", "restore_s"
  printf "%-10s %12d %7.2f%% %12.3f %12.3f\n", "quelm c 1", q, 100 * q / n, qc, qd
  printf "%-10s %12d %7.2f%% %12.3f %12.3f\n", "gzip -6", g, 100 * g / n, gc, gd
  printf "quelm / gzip: size %.3f, compress time %.2fx, restore time %.2fx\n", q / g, qc / gc, qd / gd
  printf "quelm against gzip -6 compressing: compress time %.2fx, restore time %.2fx\n", qc / gc, qd / gc
}'
