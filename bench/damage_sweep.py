#!/usr/bin/env python3
"""Damage sweep: compress sample files, damage the compressed files in many
ways (truncation, single-bit flips, random garbage after the header) and
restore each one. Every damaged file must either fail with status 1 and a
message, or restore the original exactly; none may restore wrong data with
status 0, crash or hang.

usage: damage_sweep.py QUELM_EXE FILE... [--models 1,3] [--cases 40] [--timeout 60]
"""
import argparse
import os
import random
import subprocess
import sys
import tempfile
import time


def run(cmd, timeout):
    start = time.monotonic()
    try:
        p = subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=timeout)
        return p.returncode, p.stderr.decode(errors="replace"), time.monotonic() - start
    except subprocess.TimeoutExpired:
        return None, "", time.monotonic() - start


def damaged_versions(packed, cases, rng):
    n = len(packed)
    out = []
    for i in range(cases):
        cut = 11 + (n - 11) * i // cases
        out.append(("truncate", packed[:cut]))
    for i in range(cases):
        at = 11 + rng.randrange(max(1, n - 11))
        b = bytearray(packed)
        b[at] ^= 1 << rng.randrange(8)
        out.append(("bit-flip", bytes(b)))
    for i in range(max(1, cases // 4)):
        out.append(("garbage", packed[:11] + os.urandom(rng.randrange(1, 4096))))
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("exe")
    ap.add_argument("files", nargs="+")
    ap.add_argument("--models", default="1,3")
    ap.add_argument("--cases", type=int, default=40)
    ap.add_argument("--timeout", type=float, default=60)
    args = ap.parse_args()
    rng = random.Random(1)
    totals = {}
    slowest = (0.0, "")
    with tempfile.TemporaryDirectory() as tmp:
        packed_path = os.path.join(tmp, "packed")
        damaged_path = os.path.join(tmp, "damaged")
        restored_path = os.path.join(tmp, "restored")
        for path in args.files:
            original = open(path, "rb").read()
            for model in args.models.split(","):
                status, err, _ = run([args.exe, "c", model, path, packed_path], args.timeout)
                if status != 0:
                    print(f"cannot compress {path}: {err}", file=sys.stderr)
                    return 2
                packed = open(packed_path, "rb").read()
                for kind, data in damaged_versions(packed, args.cases, rng):
                    open(damaged_path, "wb").write(data)
                    if os.path.exists(restored_path):
                        os.remove(restored_path)
                    status, err, seconds = run([args.exe, "d", damaged_path, restored_path], args.timeout)
                    if status is None:
                        outcome = "hung"
                    elif status == 0:
                        same = open(restored_path, "rb").read() == original
                        outcome = "restored exactly" if same else "WRONG DATA, status 0"
                    elif status == 1 and err.strip():
                        outcome = "detected"
                        if os.path.exists(restored_path):
                            outcome = "detected, partial output left"
                    else:
                        outcome = f"crashed (status {status})"
                    key = (kind, outcome)
                    totals[key] = totals.get(key, 0) + 1
                    if status == 1 and seconds > slowest[0]:
                        slowest = (seconds, f"{os.path.basename(path)} model {model} {kind}")
    print(f"{'damage':<10} {'outcome':<32} {'runs':>6}")
    for (kind, outcome), count in sorted(totals.items()):
        print(f"{kind:<10} {outcome:<32} {count:>6}")
    print(f"slowest rejection: {slowest[0]:.2f} s ({slowest[1]})")
    bad = sum(c for (k, o), c in totals.items() if o.startswith(("WRONG", "crashed", "hung", "detected, partial")))
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
