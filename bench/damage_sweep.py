#!/usr/bin/env python3
"""Damage sweep: compress sample files, damage the compressed files and
restore each one. Every damaged file must either fail with status 1 and a
message (leaving no output file), or restore the original exactly; none may
restore wrong data with status 0, crash or hang.

Two sweeps, each a table of damage generators:
  random    truncation at spread points, single-bit flips at random places,
            random bytes after the header;
  targeted  every bit of the length field, many values of every other header
            byte, the length raised and lowered by 1..16, the last k bytes
            overwritten with 00 or FF or cut off, a valid header followed by
            random bytes (also with the length set to 0), what follows the
            coded stream (nothing, the trailer twice, part of it, bytes after
            it, flipped trailer bits, ...), and splices of two compressed files.

Without FILE arguments the sweep makes its own samples (fixed seeds): a
JPEG-like file (fast coder), two texts, a small x86-like executable, a 1-byte
file, and JPEG-like files whose coded stream ends just before a 64 KiB
boundary of the decoder's reads (--boundary). --samples DIR keeps them there.

A status-0 restore whose standard error says the file could not be verified
(no trailer) is counted apart: fine when the data is exact, WRONG when not.
Exit status 1 when any restore gave wrong data, crashed, hung or left a
partial output; 2 when the sweep could not run.

usage: damage_sweep.py QUELM_EXE [FILE...] [--sweep both|random|targeted]
         [--models 1,2,5,10] [--cases 40] [--per-kind N] [--quick]
         [--samples DIR] [--boundary K:D,...] [--jobs N] [--timeout 60]
         [--findings DIR] [--log FILE] [--seed 1]
"""
import argparse
import concurrent.futures
import os
import random
import re
import subprocess
import sys
import tempfile
import threading
import time

HEADER = 11
TRAILER = 12
READ_BLOCK = 1 << 16  # the decoder reads the stream in blocks of this size
JFIF = bytes.fromhex("ffd8ffe000104a46494600")
BAD_PREFIXES = ("WRONG", "crashed", "hung", "detected, partial")


def run(cmd, timeout):
    start = time.monotonic()
    try:
        p = subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=timeout)
        return p.returncode, p.stderr.decode(errors="replace"), time.monotonic() - start
    except subprocess.TimeoutExpired:
        return None, "", time.monotonic() - start


def le32(data, at=0):
    return int.from_bytes(data[at:at + 4], "little")


def with_length(packed, length):
    return (length % (1 << 32)).to_bytes(4, "little") + packed[4:]


def spread(values, count):
    """At most `count` of `values`, evenly spread, first and last included."""
    values = list(values)
    if count <= 0 or len(values) <= count:
        return values
    if count == 1:
        return values[:1]
    return [values[i * (len(values) - 1) // (count - 1)] for i in range(count)]


def tail_sizes(limit):
    """1..40 one by one, then steps growing by about a fifth, up to `limit`."""
    sizes = list(range(1, min(40, limit) + 1))
    k = 40
    while k < limit:
        k = min(limit, max(k + 1, k * 6 // 5))
        sizes.append(k)
    return sizes


# --- sample inputs ----------------------------------------------------------

WORDS = ("the of and to in a is that for it as was with be by on not he this are or his from at which but "
         "have an they you were her she there been one all we their has would when if so no will more "
         "compress stream model chunk block sort rank coder range header trailer length restore damaged "
         "file data byte value check table order context symbol list index primary dictionary phrase").split()


def text_sample(rng, size):
    """Lines of words, frequent ones more often, as prose has them."""
    out, line = bytearray(), 0
    while len(out) < size:
        word = WORDS[min(int(rng.paretovariate(1.2)) - 1, len(WORDS) - 1)] if rng.random() < 0.7 else rng.choice(WORDS)
        line += len(word) + 1
        if line > 70:
            out += word.encode() + b".\n"
            line = 0
        else:
            out += word.encode() + (b", " if rng.random() < 0.06 else b" ")
    return bytes(out[:size])


def x86_sample(rng, size):
    """An MZ header, then byte soup with call/jump opcodes and rel32 targets."""
    out = bytearray(b"MZ\x90\x00\x03\x00\x00\x00\x04\x00\x00\x00\xff\xff" + bytes(50))
    while len(out) < size:
        if rng.random() < 0.15:
            out += bytes([rng.choice((0xE8, 0xE9))]) + rng.randrange(-4096, 4096).to_bytes(4, "little", signed=True)
        else:
            out += bytes([rng.choice((0x55, 0x89, 0xE5, 0x8B, 0x45, 0x08, 0x83, 0xC4, 0x5D, 0xC3, 0x00, 0x48))])
    return bytes(out[:size])


def compressed_size(exe, data, tmp, timeout):
    src, dst = os.path.join(tmp, "probe.in"), os.path.join(tmp, "probe.qlm")
    with open(src, "wb") as f:
        f.write(data)
    status, err, _ = run([exe, "c", "1", src, dst], timeout)
    if status != 0:
        raise RuntimeError(f"cannot compress a boundary probe: {err}")
    return os.path.getsize(dst)


def boundary_sample(exe, tmp, blocks, before, seed, timeout):
    """A JPEG-like random input whose coded stream, at model size 1, ends
    `before` bytes (0..11) before file offset 11 + blocks * 64 KiB, where the
    decoder's reads of the stream cross into a new block. Input lengths are
    searched (Newton steps, then the neighbourhood); if that exact end is not
    met, the closest end 0..11 bytes before the boundary is taken."""
    boundary = HEADER + blocks * READ_BLOCK
    target = boundary - before
    noise = random.Random(seed).randbytes(blocks * READ_BLOCK + 8192)
    make = lambda n: JFIF + noise[:n - len(JFIF)]
    ends = {}  # input length -> offset where its stream ends

    def stream_end(n):
        if n not in ends:
            ends[n] = compressed_size(exe, make(n), tmp, timeout) - TRAILER
        return ends[n]

    n = target
    while stream_end(n) != target and n + target - stream_end(n) not in ends:
        n += target - stream_end(n)
    for m in range(n - 48, n + 48):
        if stream_end(n) == target:
            break
        stream_end(m)
    fits = [m for m in ends if boundary - 11 <= ends[m] <= boundary]
    if not fits:
        raise RuntimeError(f"no input found whose stream ends 0..11 bytes before offset {boundary}")
    best = min(fits, key=lambda m: (abs(ends[m] - target), m))
    return f"jpeg-{blocks}x64k-end-{boundary - ends[best]}-before", make(best)


def make_samples(directory, exe, args, tmp):
    rng = random.Random(args.seed)
    samples = [
        ("jpeg-20k", JFIF + rng.randbytes(20000 - len(JFIF))),
        ("text-5k", text_sample(rng, 5000)),
        ("text-30k", text_sample(rng, 30000)),
        ("x86-3k", x86_sample(rng, 3000)),
        ("byte-1", b"Q"),
    ]
    if args.quick:
        samples = [s for s in samples if s[0] != "text-30k"]
    else:
        for i, entry in enumerate(filter(None, args.boundary.split(","))):
            blocks, before = map(int, entry.split(":"))
            samples.append(boundary_sample(exe, tmp, blocks, before, args.seed + 100 + i, args.timeout))
    paths = []
    for name, data in samples:
        path = os.path.join(directory, name)
        with open(path, "wb") as f:
            f.write(data)
        paths.append(path)
    return paths


# --- damage generators ------------------------------------------------------
# Each takes a Target (one compressed file, its neighbours for splicing, and a
# random generator) and returns a list of (detail, damaged bytes).

class Target:
    def __init__(self, packed, partners, rng):
        self.packed, self.partners, self.rng = packed, partners, rng
        self.n = len(packed)
        self.has_trailer = self.n >= HEADER + TRAILER and packed[-TRAILER:-TRAILER + 4] == b"QLMC"
        self.stream = packed[:-TRAILER] if self.has_trailer else packed
        self.trailer = packed[-TRAILER:] if self.has_trailer else b""


def random_truncate(t, cases):
    return [(f"cut to {c}", t.packed[:c]) for c in sorted({HEADER + (t.n - HEADER) * i // cases for i in range(cases)})]


def random_bit_flip(t, cases):
    out = []
    for _ in range(cases):
        at, bit = HEADER + t.rng.randrange(max(1, t.n - HEADER)), t.rng.randrange(8)
        b = bytearray(t.packed)
        if at < t.n:
            b[at] ^= 1 << bit
        out.append((f"bit {bit} of byte {at}", bytes(b)))
    return out


def random_garbage(t, cases):
    out = []
    for _ in range(max(1, cases // 4)):
        size = t.rng.randrange(1, 4096)
        out.append((f"header + {size} random bytes", t.packed[:HEADER] + t.rng.randbytes(size)))
    return out


RANDOM = [("truncate", random_truncate), ("bit-flip", random_bit_flip), ("garbage", random_garbage)]


def length_bits(t):
    return [(f"length bit {i} flipped", with_length(t.packed, le32(t.packed) ^ (1 << i))) for i in range(32)]


def length_steps(t):
    length = le32(t.packed)
    return [(f"length {d:+d}", with_length(t.packed, length + d)) for d in list(range(-16, 0)) + list(range(1, 17))]


def header_bytes(t):
    out = []
    for at in range(4, HEADER):
        original = t.packed[at]
        if t.n <= 4096:
            values = range(256)
        else:
            values = sorted(set(range(17)) | set(range(0, 256, 17)) | {127, 128, 254, 255} |
                            {(original + d) % 256 for d in (-1, 1)} | {original ^ 0x80})
        for v in values:
            if v != original:
                out.append((f"header byte {at} = {v}", t.packed[:at] + bytes([v]) + t.packed[at + 1:]))
    return out


def overwrite_tail(fill):
    def generate(t):
        return [(f"last {k} bytes = {fill:02X}", t.packed[:t.n - k] + bytes([fill]) * k)
                for k in tail_sizes(min(4096, t.n - HEADER))]
    return generate


def cut_tail(t):
    return ([(f"last {k} bytes cut", t.packed[:t.n - k]) for k in tail_sizes(min(4096, t.n))] +
            [(f"cut to {c} (inside the header)", t.packed[:c]) for c in range(HEADER)])


def header_then_random(t):
    zero = with_length(t.packed[:HEADER], 0)
    empty = bytes(4) + bytes([t.packed[4]]) + bytes(6)  # what a compressor writes for an empty input
    sizes = list(range(1, 17)) + [24, 100, 1000, 4096, READ_BLOCK - 1, READ_BLOCK, READ_BLOCK + 11]
    out = [(f"own header + {s} random bytes", t.packed[:HEADER] + t.rng.randbytes(s)) for s in sizes]
    out += [(f"own header, length 0, + {s} random bytes", zero + t.rng.randbytes(s)) for s in sizes[:12]]
    out += [(f"empty-file header + {s} random bytes", empty + t.rng.randbytes(s)) for s in sizes[:12]]
    out += [("empty-file header + this file's trailer", empty + t.trailer),
            ("empty-file header + this file's stream", empty + t.packed[HEADER:])]
    return out


def after_stream(t):
    """What follows the coded stream: every way to get it slightly wrong."""
    if not t.has_trailer:
        return []
    s, tr, rng = t.stream, t.trailer, t.rng
    out = [("trailer removed (restores unverified)", s), ("trailer twice", s + tr + tr),
           ("'junk' after the trailer", s + tr + b"junk"), ("'junk' instead of the trailer", s + b"junk")]
    out += [(f"{j} random bytes after the trailer", s + tr + rng.randbytes(j)) for j in range(1, 17)]
    out += [(f"{j} zero bytes before the trailer", s + bytes(j) + tr) for j in range(1, 17)]
    out += [(f"only the first {j} trailer bytes", s + tr[:j]) for j in range(1, TRAILER)]
    out += [(f"{j} random bytes instead of the trailer", s + rng.randbytes(j)) for j in (1, 4, 11, 12, 13, 24, 100)]
    out += [(f"stream's last {j} bytes removed, trailer kept", s[:-j] + tr) for j in range(1, 9) if len(s) - j >= HEADER]
    out += [(f"trailer bit {i} flipped", s + tr[:i // 8] + bytes([tr[i // 8] ^ (1 << i % 8)]) + tr[i // 8 + 1:])
            for i in range(0, 8 * TRAILER, 3)]
    out += [(f"trailer of {name}", s + p[-TRAILER:]) for name, p in t.partners if p[-TRAILER:] != tr]
    return out


def splice(t):
    """Head of this file + tail of another, at several cut points, the tail
    taken from the same offset of the other file or aligned to its end."""
    out = []
    cuts = sorted({c for c in (HEADER, HEADER + 1, 16, 64, t.n // 4, t.n // 2, 3 * t.n // 4,
                               t.n - 16, t.n - TRAILER, t.n - 5) if HEADER <= c < t.n})
    for name, other in t.partners:
        for c in cuts:
            if c < len(other):
                out.append((f"first {c} bytes + {name} from offset {c}", t.packed[:c] + other[c:]))
            if t.n - c <= len(other) - HEADER:
                out.append((f"first {c} bytes + last {t.n - c} of {name}", t.packed[:c] + other[len(other) - (t.n - c):]))
    return out


TARGETED = [
    ("length-bit", length_bits),
    ("length+-", length_steps),
    ("header-byte", header_bytes),
    ("tail=00", overwrite_tail(0x00)),
    ("tail=FF", overwrite_tail(0xFF)),
    ("tail-cut", cut_tail),
    ("header+random", header_then_random),
    ("after-stream", after_stream),
    ("splice", splice),
]


# --- running ----------------------------------------------------------------

class Sweep:
    def __init__(self, args, tmp):
        self.args, self.tmp = args, tmp
        self.unverified = re.compile(args.unverified_pattern, re.I)
        self.totals, self.findings = {}, []
        self.slowest = (0.0, "")
        self.lock = threading.Lock()
        self.ids = iter(range(1 << 62))
        self.log = open(args.log, "w") if args.log else None

    def restore(self, original, label, data):
        with self.lock:
            job = next(self.ids)
        damaged = os.path.join(self.tmp, f"d{job}.qlm")
        restored = os.path.join(self.tmp, f"d{job}.out")
        with open(damaged, "wb") as f:
            f.write(data)
        status, err, seconds = run([self.args.exe, "d", damaged, restored], self.args.timeout)
        left = os.path.exists(restored)
        if status is None:
            outcome = "hung"
        elif status == 0:
            same = left and os.path.getsize(restored) == len(original) and open(restored, "rb").read() == original
            outcome = "restored exactly" if same else "WRONG DATA, status 0"
            if self.unverified.search(err):
                outcome += ", unverified"
        elif status == 1 and err.strip():
            outcome = "detected, partial output left" if left else "detected"
        elif status < 0:
            outcome = f"crashed (signal {-status})"
        else:
            outcome = f"crashed (status {status})"
        if left:
            os.remove(restored)
        with self.lock:
            if self.log:
                self.log.write("\t".join(label + (outcome, f"{seconds:.3f}")) + "\n")
            key = (label[0], label[1], outcome)
            self.totals[key] = self.totals.get(key, 0) + 1
            if status == 1 and seconds > self.slowest[0]:
                self.slowest = (seconds, " / ".join(label[1:]))
            if outcome.startswith(BAD_PREFIXES):
                self.findings.append((outcome, label, err.strip().splitlines()[-1:] if err.strip() else []))
                if self.args.findings:
                    os.makedirs(self.args.findings, exist_ok=True)
                    keep = os.path.join(self.args.findings, f"finding-{len(self.findings):03d}.qlm")
                    os.replace(damaged, keep)
                    with open(keep + ".txt", "w") as f:
                        f.write(f"{outcome}\n{' / '.join(label[1:])}\n{err}")
        if os.path.exists(damaged):
            os.remove(damaged)

    def run_all(self, cases):
        """cases: iterable of (original, label, data); runs them on a pool,
        never holding more than a few per worker in memory."""
        jobs = self.args.jobs
        with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool:
            pending = set()
            for case in cases:
                pending.add(pool.submit(self.restore, *case))
                if len(pending) >= 4 * jobs:
                    done, pending = concurrent.futures.wait(pending, return_when=concurrent.futures.FIRST_COMPLETED)
                    for f in done:
                        f.result()
            for f in concurrent.futures.as_completed(pending):
                f.result()


def compress_all(args, tmp, files):
    """{(file, model): packed bytes}, compressed in parallel."""
    def one(key):
        path, model = key
        out = os.path.join(tmp, f"packed-{os.path.basename(path)}-{model}")
        status, err, _ = run([args.exe, "c", model, path, out], args.timeout)
        if status != 0:
            raise RuntimeError(f"cannot compress {path} at model size {model}: {err.strip()}")
        with open(out, "rb") as f:
            return f.read()
    keys = [(path, model) for path in files for model in args.models.split(",")]
    with concurrent.futures.ThreadPoolExecutor(max_workers=args.jobs) as pool:
        return dict(zip(keys, pool.map(one, keys)))


def cases(args, files, packed):
    models = args.models.split(",")
    for index, path in enumerate(files):
        with open(path, "rb") as f:
            original = f.read()
        name = os.path.basename(path)
        for m, model in enumerate(models):
            # Splice partners: the next sample at this model size, and this
            # sample at the next model size.
            partners = [(f"{os.path.basename(files[(index + 1) % len(files)])} model {model}",
                         packed[(files[(index + 1) % len(files)], model)])]
            if len(models) > 1:
                partners.append((f"{name} model {models[(m + 1) % len(models)]}", packed[(path, models[(m + 1) % len(models)])]))
            seed = f"{args.seed}/{name}/{model}"
            t = Target(packed[(path, model)], [p for p in partners if p[1] != packed[(path, model)]], random.Random(seed))
            chosen = []
            if args.sweep in ("both", "random"):
                chosen += [("random", kind, lambda t, g=gen: g(t, args.cases)) for kind, gen in RANDOM]
            if args.sweep in ("both", "targeted"):
                chosen += [("targeted", kind, lambda t, g=gen: spread(g(t), args.per_kind)) for kind, gen in TARGETED]
            for sweep, kind, generate in chosen:
                for detail, data in generate(t):
                    yield original, (sweep, kind, f"{name} model {model}", detail), data


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0],
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("exe")
    ap.add_argument("files", nargs="*", help="inputs to compress (default: built-in samples)")
    ap.add_argument("--sweep", choices=("both", "random", "targeted"), default="both")
    ap.add_argument("--models", default="1,2,5,10")
    ap.add_argument("--cases", type=int, default=40, help="random sweep: cases per kind and compressed file")
    ap.add_argument("--per-kind", type=int, default=0,
                    help="targeted sweep: at most N evenly spread cases per kind and compressed file (0: all)")
    ap.add_argument("--quick", action="store_true", help="built-in samples without the 30 KB text and the boundary files")
    ap.add_argument("--samples", help="write the built-in samples to this directory (default: a temporary one)")
    ap.add_argument("--boundary", default="1:0,2:6",
                    help="boundary samples K:D: a stream ending D (0..11) bytes before offset 11 + K*64 KiB")
    ap.add_argument("--jobs", type=int, default=os.cpu_count() or 1)
    ap.add_argument("--timeout", type=float, default=60)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--findings", help="keep every damaged file with a bad outcome here, with a note")
    ap.add_argument("--log", help="write one tab-separated line per damaged file: sweep, kind, file, damage, outcome, seconds")
    ap.add_argument("--unverified-pattern", default=r"not be verified|not verified|unverified|cannot verify|could not verify|no check value",
                    help="regular expression on stderr of a status-0 restore that means it was not verified")
    args = ap.parse_args()
    start = time.monotonic()
    with tempfile.TemporaryDirectory(prefix="damage-sweep-") as tmp:
        try:
            files = args.files
            if not files:
                directory = args.samples or os.path.join(tmp, "samples")
                os.makedirs(directory, exist_ok=True)
                files = make_samples(directory, args.exe, args, tmp)
            packed = compress_all(args, tmp, files)
        except (RuntimeError, OSError) as e:
            print(e, file=sys.stderr)
            return 2
        for path in files:
            sizes = ", ".join(f"{len(packed[(path, m)])}" for m in args.models.split(","))
            print(f"sample {os.path.basename(path)}: {os.path.getsize(path)} bytes, compressed {sizes}")
        sweep = Sweep(args, tmp)
        sweep.run_all(cases(args, files, packed))
    print(f"\n{'sweep':<9} {'damage':<14} {'outcome':<36} {'runs':>6}")
    for (name, kind, outcome), count in sorted(sweep.totals.items()):
        print(f"{name:<9} {kind:<14} {outcome:<36} {count:>6}")
    by_outcome = {}
    for (_, _, outcome), count in sweep.totals.items():
        by_outcome[outcome] = by_outcome.get(outcome, 0) + count
    print()
    for outcome, count in sorted(by_outcome.items()):
        print(f"{'total':<9} {'':<14} {outcome:<36} {count:>6}")
    print(f"{sum(by_outcome.values())} damaged files in {time.monotonic() - start:.1f} s on {args.jobs} jobs; "
          f"slowest rejection: {sweep.slowest[0]:.2f} s ({sweep.slowest[1]})")
    for outcome, label, last in sweep.findings:
        print(f"BAD: {outcome}: {' / '.join(label[1:])}" + (f": {last[0]}" if last else ""))
    return 1 if sweep.findings else 0


if __name__ == "__main__":
    sys.exit(main())
