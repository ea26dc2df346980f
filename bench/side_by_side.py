#!/usr/bin/env python3
"""Quelm next to other compressors on the benchmark corpus, in one run.

Each coder compresses and restores every selected file; every restored file
is compared byte for byte with the original. CPU time (user + system) of each
command comes from wait4's rusage, so it covers every thread the coder runs;
wall time and peak resident memory are kept too. Speeds are MB (10^6 bytes)
of original data per second, and are also given as ratios against bzip2 -9
(compression) and bzip2 -d (restoration) measured on the same file in the
same run, since the machine is shared and absolute figures drift.

--cpus runs the comparison on one or more CPU sets (taskset lists, e.g.
--cpus "14 7-14"), one pass per set, the passes taken in turn on each file.
In a pass of N processors every command is pinned to the set, the
multi-threaded peers are given N threads (lbzip2 -n, bzip3 -j, xz -T,
zstd -T) and Quelm runs as it does by default, on every processor it may
use. Speeds come from CPU time in a pass of one processor and from wall time
in a pass of several (--time changes that), so threads count where they can
help and nowhere else.

Peers: bzip2 -9 (always run, as the reference), lbzip2 -9, bzip3 at its
default block size (16 MiB), xz -9, zstd -19, brotli -q 11 (one thread) and
7-Zip's PPMd at its default order and memory (7z a -m0=PPMd, one thread).

Output: a table per file and for the totals on stdout, a per-kind table of
compressed sizes, the CSV (bench/results/side_by_side.csv, written row by
row to a .tmp file and renamed at the end) and the ratio-versus-speed chart
(bench/results/ratio_vs_speed.png).

usage examples:
  bench/side_by_side.py --cpus "14 7-14"                 # whole corpus, 1 and 8 processors
  bench/side_by_side.py --models 1,5,9 --large-models 5,9,10
  bench/side_by_side.py --files 'prose*,wav*' --coders quelm,xz-9 --models 5
"""

import argparse
import csv
import fnmatch
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent
REFERENCE = "bzip2-9"
PEERS = ["bzip2-9", "lbzip2-9", "bzip3", "xz-9", "zstd-19", "brotli-11", "7z-ppmd"]
DEFAULT_BUILD = ROOT / "build-bench"
# Debian packages of the peers and the chart (bzip2 and xz come with the build's).
SETUP_PACKAGES = ["lbzip2", "bzip3", "zstd", "brotli", "p7zip-full", "python3-matplotlib"]

CSV_FIELDS = [
    "file", "kind", "bytes", "processors", "cpus", "time", "coder", "packed", "ratio",
    "bits_per_byte", "c_cpu_s", "d_cpu_s", "c_wall_s", "d_wall_s", "c_MBps", "d_MBps",
    "c_vs_bzip2", "d_vs_bzip2", "c_peak_KiB", "d_peak_KiB", "verified",
]


def parse_cpu_list(text):
    """The CPUs of a taskset-style list such as 7-14 or 0,2,4-6."""
    cpus = set()
    for part in text.split(","):
        if "-" in part:
            lo, hi = part.split("-", 1)
            cpus.update(range(int(lo), int(hi) + 1))
        elif part:
            cpus.add(int(part))
    if not cpus:
        raise ValueError("empty CPU list %r" % text)
    return cpus


def peer_commands(name, threads, src, packed, restored):
    """(compress argv, compress stdout file or None, restore argv, restore stdout)."""
    n = str(threads)
    if name == "bzip2-9":
        return ["bzip2", "-9", "-c", src], packed, ["bzip2", "-d", "-c", packed], restored
    if name == "lbzip2-9":
        return (["lbzip2", "-9", "-n", n, "-c", src], packed,
                ["lbzip2", "-d", "-n", n, "-c", packed], restored)
    if name == "bzip3":
        return (["bzip3", "-e", "-j", n, "-c", src], packed,
                ["bzip3", "-d", "-j", n, "-c", packed], restored)
    if name == "xz-9":
        return (["xz", "-9", "-T" + n, "-c", src], packed,
                ["xz", "-d", "-T" + n, "-c", packed], restored)
    if name == "zstd-19":
        # zstd restores on one thread whatever -T says.
        return (["zstd", "-19", "-T" + n, "-q", "-c", src], packed,
                ["zstd", "-d", "-q", "-c", packed], restored)
    if name == "brotli-11":
        return (["brotli", "-q", "11", "-c", src], packed,
                ["brotli", "-d", "-c", packed], restored)
    if name == "7z-ppmd":
        return (["7z", "a", "-bd", "-bso0", "-bsp0", "-mmt=1", "-m0=PPMd", packed, src], None,
                ["7z", "e", "-so", "-bd", "-mmt=1", packed], restored)
    raise ValueError(name)


def quelm_commands(exe, model, src, packed, restored):
    return [exe, "c", str(model), src, packed], None, [exe, "d", packed, restored], None


def run_measured(argv, stdout_path, work):
    """Runs argv (stdout to stdout_path if given); returns (cpu_s, wall_s, peak_KiB).

    The command runs under /usr/bin/time, which forks it from a small
    process: a child forked straight from this interpreter would report the
    interpreter's resident size as its peak. CPU time is wait4's figure for
    /usr/bin/time and the command together (the former adds about a
    millisecond); the peak is the command's own, as /usr/bin/time saw it.
    """
    peak_file = str(work / "peak")
    out = open(stdout_path, "wb") if stdout_path else subprocess.DEVNULL
    try:
        start = time.perf_counter()
        proc = subprocess.Popen(["/usr/bin/time", "-f", "%M", "-o", peak_file] + argv,
                                stdout=out, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL,
                                start_new_session=True)
        try:
            # Read stderr in full before reaping, so a chatty coder cannot block.
            err = proc.stderr.read()
            _, status, usage = os.wait4(proc.pid, 0)
        except BaseException:
            # Interrupted: take the coder down too (its own group, started by
            # /usr/bin/time as our child's child).
            os.killpg(proc.pid, signal.SIGTERM)
            os.waitpid(proc.pid, 0)
            raise
        wall = time.perf_counter() - start
        proc.returncode = os.waitstatus_to_exitcode(status)
        proc.stderr.close()
    finally:
        if stdout_path:
            out.close()
    if proc.returncode != 0:
        raise RuntimeError("%s exited %d: %s" % (" ".join(argv[:3]), proc.returncode,
                                                 err.decode(errors="replace")[-500:]))
    with open(peak_file) as f:
        peak = int(f.read().split()[-1])
    return usage.ru_utime + usage.ru_stime, wall, peak


def same_bytes(a, b):
    if os.path.getsize(a) != os.path.getsize(b):
        return False
    with open(a, "rb") as fa, open(b, "rb") as fb:
        while True:
            x = fa.read(1 << 20)
            y = fb.read(1 << 20)
            if x != y:
                return False
            if not x:
                return True


def warm(path):
    """Reads a file once so the first coder does not pay for the disk."""
    with open(path, "rb") as f:
        while f.read(1 << 22):
            pass


def read_manifest(corpus):
    kinds = {}
    manifest = corpus / "MANIFEST.tsv"
    if manifest.exists():
        with open(manifest, newline="") as f:
            for row in csv.DictReader(f, delimiter="\t"):
                kinds[row["file"]] = row["kind"]
    return kinds


def mbps(size, seconds):
    return size / 1e6 / seconds if seconds > 0 else float("inf")


def fmt_row(r):
    vs = lambda v: "%6.2f" % v if v != "" else "     -"
    return ("%-28s %2d %-10s %11d %7.3f %6.3f %8.2f %8.2f %8.2f %8.2f %7.2f %7.2f %s %s "
            "%9.1f %9.1f %s" % (
                r["file"][:28], r["processors"], r["coder"], r["packed"], r["ratio"],
                r["bits_per_byte"], r["c_cpu_s"], r["c_wall_s"], r["d_cpu_s"], r["d_wall_s"],
                r["c_MBps"], r["d_MBps"], vs(r["c_vs_bzip2"]), vs(r["d_vs_bzip2"]),
                r["c_peak_KiB"] / 1024, r["d_peak_KiB"] / 1024,
                "ok" if r["verified"] else "FAILED"))


HEADER = ("%-28s %2s %-10s %11s %7s %6s %8s %8s %8s %8s %7s %7s %6s %6s %9s %9s %s" % (
    "file", "P", "coder", "packed", "ratio", "bpb", "c_cpu_s", "c_wall_s", "d_cpu_s",
    "d_wall_s", "c_MB/s", "d_MB/s", "c/bz2", "d/bz2", "c_MiB", "d_MiB", "check"))


def finish(row, ref):
    """Fills the derived columns of row; ref is bzip2's row on the same data
    in the same pass. Speeds come from the pass's time: CPU or wall."""
    size = row["bytes"]
    row["ratio"] = size / row["packed"] if row["packed"] else float("inf")
    row["bits_per_byte"] = 8.0 * row["packed"] / size if size else 0.0
    basis = row["time"]
    row["c_MBps"] = mbps(size, row["c_%s_s" % basis])
    row["d_MBps"] = mbps(size, row["d_%s_s" % basis])
    if ref is not None:
        row["c_vs_bzip2"] = row["c_MBps"] / ref["c_MBps"]
        row["d_vs_bzip2"] = row["d_MBps"] / ref["d_MBps"]
    else:
        row["c_vs_bzip2"] = row["d_vs_bzip2"] = ""
    return row


def total_rows(rows, label, kind):
    """Sums per coder over the files that bzip2 and the coder both ran on."""
    by_coder = {}
    for r in rows:
        by_coder.setdefault(r["coder"], {})[r["file"]] = r
    ref_files = set(by_coder.get(REFERENCE, {}))
    out = []
    for coder, files in by_coder.items():
        names = sorted(set(files) & ref_files) if ref_files else sorted(files)
        if not names:
            continue
        first = files[names[0]]
        t = {"file": label, "kind": kind, "coder": coder,
             "processors": first["processors"], "cpus": first["cpus"], "time": first["time"],
             "bytes": sum(files[n]["bytes"] for n in names),
             "packed": sum(files[n]["packed"] for n in names),
             "verified": all(files[n]["verified"] for n in names)}
        for k in ("c_cpu_s", "d_cpu_s", "c_wall_s", "d_wall_s"):
            t[k] = sum(files[n][k] for n in names)
        t["c_peak_KiB"] = max(files[n]["c_peak_KiB"] for n in names)
        t["d_peak_KiB"] = max(files[n]["d_peak_KiB"] for n in names)
        out.append(t)
    ref = next((t for t in out if t["coder"] == REFERENCE), None)
    for t in out:
        finish(t, finish(dict(ref), None) if ref else None)
    return out


def csv_value(v):
    if isinstance(v, float):
        return "%.6g" % v
    if isinstance(v, bool):
        return "yes" if v else "no"
    return v


def draw_chart(csv_path, png):
    """Draws ratio against speed relative to bzip2 from the CSV's totals of
    the corpus (or of the large file when the run had nothing else): one row
    of two panels, compressing and restoring, for each processor count."""
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    import matplotlib.ticker  # noqa: F401

    with open(csv_path, newline="") as f:
        rows = list(csv.DictReader(f))
    labels = [r["file"] for r in rows if r["file"].startswith("TOTAL")]
    if not labels:
        return False
    label = "TOTAL" if "TOTAL" in labels else labels[0]
    totals = [r for r in rows if r["file"] == label]
    for t in totals:
        for k in ("ratio", "c_vs_bzip2", "d_vs_bzip2"):
            t[k] = float(t[k])
    passes = []
    for t in totals:
        if (t["processors"], t["cpus"], t["time"]) not in passes:
            passes.append((t["processors"], t["cpus"], t["time"]))
    kind = totals[0]["kind"]
    files = {r["file"] for r in rows if not r["file"].startswith("TOTAL")
             and (r["kind"] == "large") == (kind == "large")}
    has_large = any(r["kind"] == "large" for r in rows if not r["file"].startswith("TOTAL"))
    ref_bytes = next(int(t["bytes"]) for t in totals if t["coder"] == REFERENCE)
    title = "Quelm and peers on %d corpus file%s (%.1f MB%s)" % (
        len(files), "" if len(files) == 1 else "s", ref_bytes / 1e6,
        "; the 300 MiB file not included" if label == "TOTAL" and has_large else "")

    fig, axes = plt.subplots(len(passes), 2, figsize=(12, 5.2 * len(passes)), sharey=True,
                             squeeze=False)
    for row_axes, (procs, cpus, basis) in zip(axes, passes):
        here = [t for t in totals if (t["processors"], t["cpus"], t["time"]) == (procs, cpus, basis)]
        where = "%s processor%s" % (procs, "" if procs == "1" else "s")
        for ax, key, what in ((row_axes[0], "c_vs_bzip2", "compressing"),
                              (row_axes[1], "d_vs_bzip2", "restoring")):
            quelm = sorted((t for t in here if t["coder"].startswith("quelm-")),
                           key=lambda t: int(t["coder"].split("-")[1]))
            if quelm:
                ax.plot([t[key] for t in quelm], [t["ratio"] for t in quelm], "-o",
                        color="tab:red", label="Quelm (model size)", zorder=3)
                # Model sizes with the same ratio (files that fit the smaller
                # size's blocks) share one label.
                groups = []
                for t in quelm:
                    if groups and abs(groups[-1][0]["ratio"] - t["ratio"]) < 1e-9:
                        groups[-1].append(t)
                    else:
                        groups.append([t])
                for i, g in enumerate(groups):
                    ax.annotate(", ".join(t["coder"].split("-")[1] for t in g),
                                (g[0][key], g[0]["ratio"]), textcoords="offset points",
                                xytext=(6, 4 if i % 2 == 0 else -13), color="tab:red")
            # Peers close together (bzip2 and lbzip2) get their labels on
            # alternate sides.
            others = sorted((t for t in here if not t["coder"].startswith("quelm-")),
                            key=lambda t: t[key])
            for i, t in enumerate(others):
                ax.plot([t[key]], [t["ratio"]], "s", color="tab:blue", zorder=3)
                ax.annotate(t["coder"], (t[key], t["ratio"]), textcoords="offset points",
                            xytext=(5, -12 if i % 2 == 0 else 5), color="tab:blue")
            ax.set_xscale("log")
            ax.margins(x=0.12, y=0.08)
            ax.xaxis.set_major_formatter(matplotlib.ticker.FuncFormatter(lambda v, _: "%g" % v))
            ax.set_xlabel("speed %s relative to bzip2 (%s time, same run)" % (what, basis))
            ax.set_title("%s, %s" % (where, what))
            ax.grid(True, which="both", alpha=0.3)
            ax.axvline(1.0, color="grey", lw=0.8, ls=":")
        row_axes[0].set_ylabel("compression ratio (original / compressed)")
    axes[0][0].legend(loc="best")
    fig.suptitle(title)
    fig.tight_layout()
    Path(png).parent.mkdir(parents=True, exist_ok=True)
    fig.savefig(png, dpi=110)
    return True


def command_text(coder, procs):
    """The command line a coder ran as in a pass of procs processors."""
    n = str(procs)
    if coder.startswith("quelm-"):
        return "`quelm c %s`" % coder.split("-")[1]
    return {"bzip2-9": "`bzip2 -9`", "lbzip2-9": "`lbzip2 -9 -n%s`" % n,
            "bzip3": "`bzip3 -j%s`" % n, "xz-9": "`xz -9 -T%s`" % n,
            "zstd-19": "`zstd -19 -T%s`" % n, "brotli-11": "`brotli -q 11`",
            "7z-ppmd": "7-Zip PPMd"}.get(coder, coder)


def markdown(csv_path):
    """Prints the totals of an earlier run's CSV as Markdown tables, one per
    pass and total."""
    with open(csv_path, newline="") as f:
        rows = [r for r in csv.DictReader(f) if r["file"].startswith("TOTAL")]

    def mib(kib):
        v = float(kib) / 1024
        return "%.1f" % v if v < 10 else "%.0f" % v

    seen = []
    for r in rows:
        if (r["file"], r["cpus"]) not in seen:
            seen.append((r["file"], r["cpus"]))
    for label, cpus in seen:
        group = [r for r in rows if (r["file"], r["cpus"]) == (label, cpus)]
        procs = int(group[0]["processors"])
        print("%s, %d processor%s (CPUs %s), speeds from %s time, %s bytes:\n" % (
            label, procs, "" if procs == 1 else "s", cpus, group[0]["time"],
            "{:,}".format(int(group[0]["bytes"]))))
        print("| coder | compressed size | compression ratio | compress speed vs bzip2 "
              "| restore speed vs bzip2 | peak memory compress / restore |")
        print("|---|---|---|---|---|---|")
        for r in group:
            ref = r["coder"] == REFERENCE
            print("| %s | %s | %.2f | %s | %s | %s / %s MiB |" % (
                command_text(r["coder"], procs), "{:,}".format(int(r["packed"])),
                float(r["ratio"]), "1" if ref else "%.2f" % float(r["c_vs_bzip2"]),
                "1" if ref else "%.2f" % float(r["d_vs_bzip2"]),
                mib(r["c_peak_KiB"]), mib(r["d_peak_KiB"])))
        print()


def chart(csv_path, png):
    """Draws the chart here, or with the system's Python when this one lacks matplotlib."""
    try:
        import matplotlib  # noqa: F401
    except ImportError:
        system = "/usr/bin/python3"
        if os.path.realpath(sys.executable) == os.path.realpath(system) or not os.path.exists(system):
            print("no matplotlib: install python3-matplotlib for the chart", file=sys.stderr)
            return
        subprocess.run([system, __file__, "--chart-only", str(csv_path), "--png", str(png)],
                       check=True)
        return
    draw_chart(csv_path, png)


def quelm_label(exe, commit=None):
    """The commit the work tree is at, or a warning when the executable is
    older than a file under src/ and so may not be built from that tree."""
    if commit:
        return "built from commit %s" % commit
    source = ROOT
    try:
        rev = subprocess.run(["git", "-C", str(source), "rev-parse", "--short", "HEAD"],
                             capture_output=True, text=True).stdout.strip() or "?"
    except OSError:
        rev = "?"
    built = os.path.getmtime(exe)
    newest = max((p.stat().st_mtime for p in (source / "src").rglob("*") if p.is_file()),
                 default=0.0)
    if newest > built:
        print("warning: %s is older than the sources under src/: rebuild it" % exe,
              file=sys.stderr)
        return "built before the work tree at %s was last changed" % rev
    return "work tree at commit %s" % rev


def set_up(build_quelm):
    """Installs the peers and the chart's library when missing (Debian
    packages, through scripts/deps.sh) and builds quelm from this work tree."""
    subprocess.run([str(ROOT / "scripts" / "deps.sh")] + SETUP_PACKAGES, check=True)
    if build_quelm:
        subprocess.run(["cmake", "-S", str(ROOT), "-B", str(DEFAULT_BUILD), "-DCMAKE_BUILD_TYPE=Release"],
                       check=True, stdout=subprocess.DEVNULL)
        subprocess.run(["cmake", "--build", str(DEFAULT_BUILD), "--target", "quelm",
                        "-j", str(min(4, os.cpu_count() or 1))], check=True,
                       stdout=subprocess.DEVNULL)


def machine():
    """The processor model and count, for the versions file."""
    model = "?"
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    model = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    return "%s, %d processors" % (model, os.cpu_count() or 0)


def tool_versions(coders, exe, commit=None):
    def first_line(argv):
        try:
            p = subprocess.run(argv, capture_output=True, text=True, timeout=20)
            text = (p.stdout or p.stderr).strip().splitlines()
            return next((l.strip() for l in text if l.strip()), "?")
        except OSError:
            return "missing"
    v = {}
    if any(c.startswith("quelm-") for c in coders):
        v["quelm"] = quelm_label(exe, commit)
    table = {"bzip2-9": ["bzip2", "--help"], "lbzip2-9": ["lbzip2", "--version"],
             "bzip3": ["bzip3", "--version"], "xz-9": ["xz", "--version"],
             "zstd-19": ["zstd", "--version"], "brotli-11": ["brotli", "--version"],
             "7z-ppmd": ["7z", "i"]}
    for c in coders:
        if c in table:
            v[c] = first_line(table[c])
    return v


def kind_table(rows, cols, writer, procs):
    """Compressed bytes per kind, the coders side by side, for one pass."""
    kind_names = []
    for r in rows:
        if r["kind"] not in kind_names:
            kind_names.append(r["kind"])
    print("compressed bytes per kind, %d processor(s) (files every coder ran on)" % procs)
    print("%-11s %11s " % ("kind", "bytes") + " ".join("%11s" % c for c in cols))
    for k in kind_names:
        kr = [r for r in rows if r["kind"] == k]
        files = sorted({r["file"] for r in kr
                        if all(any(q["file"] == r["file"] and q["coder"] == c for q in kr)
                               for c in cols)})
        if not files:
            files = sorted({r["file"] for r in kr})
        orig = sum(r["bytes"] for r in kr if r["coder"] == REFERENCE and r["file"] in files)
        vals = []
        for c in cols:
            got = [r["packed"] for r in kr if r["coder"] == c and r["file"] in files]
            vals.append(sum(got) if len(got) == len(files) else "")
        writer.writerow([k, procs, orig] + vals)
        print("%-11s %11d " % (k, orig) + " ".join("%11s" % v for v in vals))


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0],
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--quelm", default=None,
                    help="the quelm executable (default: build-bench/quelm, built from this "
                         "work tree first)")
    ap.add_argument("--quelm-commit", default=None,
                    help="the commit the executable was built from, when it was not built "
                         "from this work tree (e.g. from a git archive of that commit)")
    ap.add_argument("--corpus", default=str(HERE / "corpus"))
    ap.add_argument("--files", default="*",
                    help="comma-separated name patterns of corpus files (default: all)")
    ap.add_argument("--kinds", default="",
                    help="comma-separated kinds from MANIFEST.tsv (default: all)")
    ap.add_argument("--coders", default="quelm," + ",".join(PEERS),
                    help="comma-separated: quelm and any of " + ", ".join(PEERS))
    ap.add_argument("--large-coders", default=None,
                    help="the coders for files of kind 'large' (default: --coders)")
    ap.add_argument("--models", default="1,5,9,10",
                    help="Quelm model sizes for the files of every kind but 'large'")
    ap.add_argument("--large-models", default=None,
                    help="Quelm model sizes for files of kind 'large' (default: --models)")
    ap.add_argument("--no-large", action="store_true", help="leave out files of kind 'large'")
    ap.add_argument("--cpus", default=None,
                    help="space-separated CPU lists in taskset's form, one pass on each "
                         "(e.g. \"14 7-14\"; default: one pass on the CPUs this process may use)")
    ap.add_argument("--time", choices=("auto", "cpu", "wall"), default="auto",
                    help="what speeds come from: auto (the default) takes CPU time on one "
                         "processor and wall time on several")
    ap.add_argument("--repeat", type=int, default=1,
                    help="runs per command; the fastest (by the pass's time) is kept")
    ap.add_argument("--csv", default=str(HERE / "results" / "side_by_side.csv"))
    ap.add_argument("--png", default=str(HERE / "results" / "ratio_vs_speed.png"))
    ap.add_argument("--no-chart", action="store_true")
    ap.add_argument("--tmp", default=None, help="folder for packed and restored files")
    ap.add_argument("--chart-only", metavar="CSV", default=None,
                    help="only draw the chart from an earlier run's CSV")
    ap.add_argument("--markdown", metavar="CSV", default=None,
                    help="only print an earlier run's totals as Markdown tables")
    ap.add_argument("--no-setup", action="store_true",
                    help="install no packages and build nothing")
    args = ap.parse_args()
    # A SIGTERM unwinds like ^C, so the running coder and the scratch folder go too.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    if args.chart_only:
        chart(args.chart_only, args.png)
        return
    if args.markdown:
        markdown(args.markdown)
        return

    corpus = Path(args.corpus)
    kinds = read_manifest(corpus)
    names = sorted(kinds) if kinds else sorted(p.name for p in corpus.iterdir() if p.is_file())
    patterns = [p for p in args.files.split(",") if p]
    names = [n for n in names if any(fnmatch.fnmatch(n, p) for p in patterns)]
    if args.kinds:
        wanted = set(args.kinds.split(","))
        names = [n for n in names if kinds.get(n) in wanted]
    if args.no_large:
        names = [n for n in names if kinds.get(n) != "large"]
    names = [n for n in names if (corpus / n).is_file()]
    if not names:
        sys.exit("no corpus files selected (run bench/make_corpus.sh first?)")

    def coder_list(text):
        chosen = [c for c in text.split(",") if c]
        for c in chosen:
            if c != "quelm" and c not in PEERS:
                sys.exit("unknown coder %s" % c)
        return chosen

    chosen = coder_list(args.coders)
    large_chosen = coder_list(args.large_coders) if args.large_coders is not None else chosen
    models = [int(m) for m in args.models.split(",") if m]
    large_models = ([int(m) for m in args.large_models.split(",") if m]
                    if args.large_models is not None else models)
    peers = [REFERENCE] + [c for c in PEERS if c in chosen and c != REFERENCE]
    large_peers = [REFERENCE] + [c for c in PEERS if c in large_chosen and c != REFERENCE]
    use_quelm = "quelm" in chosen or "quelm" in large_chosen

    allowed = os.sched_getaffinity(0)
    if args.cpus:
        try:
            passes = [parse_cpu_list(t) for t in args.cpus.split()]
        except ValueError as e:
            sys.exit("--cpus: %s" % e)
        for cpus in passes:
            if not cpus <= allowed:
                sys.exit("--cpus: CPUs %s are not available to this process"
                         % sorted(cpus - allowed))
    else:
        passes = [allowed]

    def cpu_text(cpus):
        runs, run = [], []
        for c in sorted(cpus):
            if run and c == run[-1] + 1:
                run.append(c)
            else:
                if run:
                    runs.append(run)
                run = [c]
        runs.append(run)
        return ",".join(str(r[0]) if len(r) == 1 else "%d-%d" % (r[0], r[-1]) for r in runs)

    pass_info = [(len(c), cpu_text(c), c,
                  args.time if args.time != "auto" else ("cpu" if len(c) == 1 else "wall"))
                 for c in passes]

    if not args.no_setup:
        set_up(build_quelm=use_quelm and args.quelm is None)
    if args.quelm is None:
        args.quelm = str(DEFAULT_BUILD / "quelm")
    if use_quelm and not os.access(args.quelm, os.X_OK):
        sys.exit("no quelm executable at %s" % args.quelm)

    quelm_coders = (["quelm-%d" % m for m in sorted(set(models) | set(large_models))]
                    if use_quelm else [])
    all_coders = [REFERENCE] + [c for c in PEERS if c != REFERENCE
                                and (c in peers or c in large_peers)] + quelm_coders
    versions = tool_versions(all_coders, args.quelm, args.quelm_commit)
    print("coders:", "; ".join("%s: %s" % kv for kv in versions.items()))
    print("machine:", machine())
    print("passes:", "; ".join("%d processor(s) on CPUs %s, speeds from %s time" % (n, t, b)
                               for n, t, _, b in pass_info))
    print("ratio = original/compressed; MB/s = 10^6 original bytes per second of the pass's time;")
    print("c/bz2, d/bz2 = speed relative to bzip2 -9 / bzip2 -d on the same file in this pass;")
    print("c_MiB, d_MiB = peak resident memory; P = processors.\n")

    csv_path = Path(args.csv)
    csv_path.parent.mkdir(parents=True, exist_ok=True)
    tmp_csv = csv_path.with_name(csv_path.name + ".tmp")
    work = Path(tempfile.mkdtemp(prefix="side_by_side.", dir=args.tmp))
    rows = []
    failed = 0
    try:
        with open(tmp_csv, "w", newline="") as fcsv:
            writer = csv.DictWriter(fcsv, fieldnames=CSV_FIELDS)
            writer.writeheader()
            for name in names:
                src = str(corpus / name)
                size = os.path.getsize(src)
                kind = kinds.get(name, "?")
                warm(src)
                large_file = kind == "large"
                jobs = list(large_peers if large_file else peers)
                if "quelm" in (large_chosen if large_file else chosen):
                    jobs += ["quelm-%d" % m for m in (large_models if large_file else models)]
                print("%s (%s, %d bytes)" % (name, kind, size))
                print(HEADER)
                for procs, cpus_text, cpus, basis in pass_info:
                    # Every command of the pass runs on these CPUs only (a
                    # child inherits the affinity), so each coder sees them
                    # as the processors it may use.
                    os.sched_setaffinity(0, cpus)
                    ref = None
                    for coder in jobs:
                        packed = str(work / ("packed." + coder))
                        restored = str(work / "restored")
                        if coder.startswith("quelm-"):
                            cargv, cout, dargv, dout = quelm_commands(
                                args.quelm, int(coder.split("-")[1]), src, packed, restored)
                        else:
                            cargv, cout, dargv, dout = peer_commands(coder, procs, src,
                                                                     packed, restored)
                        pick = 0 if basis == "cpu" else 1
                        best = None
                        for _ in range(max(1, args.repeat)):
                            for p in (packed, restored):
                                if os.path.exists(p):
                                    os.unlink(p)
                            c = run_measured(cargv, cout, work)
                            d = run_measured(dargv, dout, work)
                            if best is None or c[pick] + d[pick] < best[0][pick] + best[1][pick]:
                                best = (c, d)
                            ok = same_bytes(src, restored)
                            if not ok:
                                break
                        (c_cpu, c_wall, c_peak), (d_cpu, d_wall, d_peak) = best
                        row = {"file": name, "kind": kind, "bytes": size, "processors": procs,
                               "cpus": cpus_text, "time": basis, "coder": coder,
                               "packed": os.path.getsize(packed), "c_cpu_s": c_cpu,
                               "d_cpu_s": d_cpu, "c_wall_s": c_wall, "d_wall_s": d_wall,
                               "c_peak_KiB": c_peak, "d_peak_KiB": d_peak, "verified": ok}
                        finish(row, ref)
                        if coder == REFERENCE:
                            ref = row
                            finish(row, ref)
                        if not ok:
                            failed += 1
                            print("ROUND TRIP FAILED: %s on %s, %d processor(s)"
                                  % (coder, name, procs), file=sys.stderr)
                        for p in (packed, restored):
                            if os.path.exists(p):
                                os.unlink(p)
                        print(fmt_row(row), flush=True)
                        writer.writerow({k: csv_value(row[k]) for k in CSV_FIELDS})
                        fcsv.flush()
                        rows.append(row)
                print()
            os.sched_setaffinity(0, allowed)

            order = {c: i for i, c in enumerate(all_coders)}
            for procs, cpus_text, _, _ in pass_info:
                in_pass = [r for r in rows if r["cpus"] == cpus_text]
                groups = [("TOTAL", "all but large", [r for r in in_pass if r["kind"] != "large"]),
                          ("TOTAL large", "large", [r for r in in_pass if r["kind"] == "large"])]
                for label, kind, group in groups:
                    if not group:
                        continue
                    t = total_rows(group, label, kind)
                    t.sort(key=lambda r: order.get(r["coder"], 99))
                    print("%s, %d processor(s) on CPUs %s (%s: %d files, %d bytes)" % (
                        label, procs, cpus_text, kind, len({r["file"] for r in group}),
                        sum(r["bytes"] for r in group if r["coder"] == REFERENCE)))
                    print(HEADER)
                    for r in t:
                        print(fmt_row(r))
                        writer.writerow({k: csv_value(r[k]) for k in CSV_FIELDS})
                    print()
        tmp_csv.replace(csv_path)
        with open(csv_path.with_name(csv_path.stem + "_versions.txt"), "w") as fv:
            for k, val in versions.items():
                fv.write("%s: %s\n" % (k, val))
            fv.write("machine: %s\n" % machine())
            fv.write("passes: %s\n" % "; ".join(
                "%d processor(s) (CPUs %s), speeds from %s time" % (n, t, b)
                for n, t, _, b in pass_info))
            fv.write("model sizes: %s; for kind 'large': %s\n" % (
                ",".join(map(str, models)), ",".join(map(str, large_models))))

        cols = [c for c in all_coders if any(r["coder"] == c for r in rows)]
        kind_csv = csv_path.with_name(csv_path.stem + "_kinds.csv")
        with open(kind_csv, "w", newline="") as fk:
            w = csv.writer(fk)
            w.writerow(["kind", "processors", "bytes"] + cols)
            for procs, cpus_text, _, _ in pass_info:
                kind_table([r for r in rows if r["cpus"] == cpus_text], cols, w, procs)
        print()

        if not args.no_chart:
            chart(csv_path, args.png)
            print("chart:", Path(args.png).name)
        print("csv:", csv_path.name)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    if failed:
        sys.exit("%d round trip(s) failed" % failed)


if __name__ == "__main__":
    main()
