#!/usr/bin/env bash
# Independent members against one member, on 1, 2, 4 and 8 processors, both
# ways, beside lbzip2 and bzip3.
#
#   mixed.bin (400 MiB): qlm -5, qlm -5 -B 32M, lbzip2 -9 -n P, bzip3 -j P
#   big.bin (1 GiB):     qlm -9, qlm -9 -B 256M
#
# Every command is pinned with taskset to a set of distinct processors (qlm
# is given -T P); each compresses to a file through standard output and
# restores the same way (-c > file), and every restored file is compared
# byte for byte with the input. In each round the coders run in turn (all of
# them on one CPU set, then the next set), so that a slow spell of a shared
# machine falls on all alike; the table gives the median wall seconds of the
# rounds and the largest peak resident size (GNU time's %M).
#
# usage: bench/members_scaling.sh [-d BUILD_DIR] [-b BASELINE_QLM] [-r ROUNDS]
#                                 [-s "CPUSETS"] [-w mixed|big|both] [-i]
#   -d  build directory holding qlm (default build/)
#   -b  a qlm of an earlier build, timed beside the current one for one member
#       (a row "base qlm -N"): whether one member is any slower than before
#   -r  rounds (default 3)
#   -R  rounds on big.bin (default those of -r)
#   -p  CPU sets on which the peers run (default those of -s)
#   -s  CPU sets, one per processor count (default "14 13-14 11-14 7-14")
#   -w  which input (default both)
#   -i  only make the inputs, in bench/corpus/members/
# The inputs are made from bench/corpus (bench/make_corpus.sh) and from
# Debian packages, unpacked and tarred with fixed metadata; their sizes and
# SHA-256 are in bench/corpus/members/INPUTS.tsv.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"
build=$here/../build
baseline=
rounds=3
big_rounds=
peer_sets=
cpusets="14 13-14 11-14 7-14"
which=both
inputs_only=0
while getopts "d:b:r:R:p:s:w:i" opt; do
    case $opt in
        d) build=$OPTARG ;;
        b) baseline=$OPTARG ;;
        r) rounds=$OPTARG ;;
        R) big_rounds=$OPTARG ;;
        p) peer_sets=$OPTARG ;;
        s) cpusets=$OPTARG ;;
        w) which=$OPTARG ;;
        i) inputs_only=1 ;;
        *) exit 2 ;;
    esac
done
qlm=$build/qlm
big_rounds=${big_rounds:-$rounds}
peer_sets=${peer_sets:-$cpusets}
export LC_ALL=C TZ=UTC

# --- the inputs ---------------------------------------------------------------
corpus=$here/corpus
dir=$corpus/members
debs=$corpus/.debs

# A fixed list of packages for big.bin: Go sources and tools, LLVM's shared
# library, system emulators and their firmware, SciPy, the Unicode data files,
# VTK's libraries, Octave's scripts and documents, Boost's headers and
# Wireshark's library.
big_packages="golang-1.19-src libllvm19 qemu-system-misc python3-scipy unicode-data libvtk9.1 octave-common
libboost1.74-dev libwireshark16"

# unpack PKG DIR: the candidate version of PKG, from the apt cache when it holds
# that version, else downloaded; unpacked into DIR/PKG. Prints "PKG VERSION".
unpack() {
    local pkg=$1 into=$2 want deb
    want=$(apt-cache policy "$pkg" | awk '/Candidate:/ { print $2 }')
    mkdir -p "$debs"
    deb=$(ls "$debs/${pkg}_"*.deb 2>/dev/null | head -n 1 || true)
    if [ -n "$deb" ] && [ "$(dpkg-deb -f "$deb" Version)" != "$want" ]; then rm -f "$deb"; deb=; fi
    if [ -z "$deb" ]; then
        local cached
        for cached in /var/cache/apt/archives/"${pkg}"_*.deb; do
            [ -f "$cached" ] && [ "$(dpkg-deb -f "$cached" Version)" = "$want" ] && cp "$cached" "$debs/" && break
        done
        deb=$(ls "$debs/${pkg}_"*.deb 2>/dev/null | head -n 1 || true)
    fi
    if [ -z "$deb" ]; then
        (cd "$debs" && apt-get download -o APT::Sandbox::User=root "$pkg" >/dev/null)
        deb=$(ls "$debs/${pkg}_"*.deb | head -n 1)
    fi
    mkdir -p "$into/$pkg"
    dpkg-deb -x "$deb" "$into/$pkg"
    echo "$pkg $(dpkg-deb -f "$deb" Version)"
}

det_tar() {
    local o=$1 d=$2
    shift 2
    tar --sort=name --format=gnu --mtime=@1700000000 --owner=0 --group=0 --numeric-owner \
        --no-acls --no-xattrs --no-selinux -C "$d" -cf "$o" "$@"
}

make_inputs() {
    local x=$dir/.x list=$dir/.packages
    [ -f "$corpus/MANIFEST.tsv" ] && [ -f "$corpus/large_linux_source.tar" ] \
        || { echo "run bench/make_corpus.sh first" >&2; exit 1; }
    rm -rf "$x"
    mkdir -p "$x"
    : >"$list"
    # The corpus's 23 files of every kind (all but the large tar), as one tar.
    det_tar "$x/corpus.tar" "$corpus" $(cut -f1 "$corpus/MANIFEST.tsv" | tail -n +2 | grep -v '^large_')
    local p
    for p in $big_packages; do unpack "$p" "$x/pkg" >>"$list"; done
    det_tar "$x/packages.tar" "$x/pkg" $big_packages
    # mixed.bin: the corpus tar, the first 128 MiB of the Linux source tar, then
    # LLVM's shared library and the Unicode data, cut at 400 MiB.
    det_tar "$x/llvm_unicode.tar" "$x/pkg" libllvm19 unicode-data
    { cat "$x/corpus.tar" && head -c 134217728 "$corpus/large_linux_source.tar"; cat "$x/llvm_unicode.tar"; } \
        | head -c 419430400 >"$dir/mixed.bin" || true    # head stops the writer early
    # big.bin: the corpus tar, the packages' tar, then the Linux source tar, cut
    # at 1 GiB; no file is in it twice.
    { cat "$x/corpus.tar" "$x/packages.tar" "$corpus/large_linux_source.tar"; } | head -c 1073741824 >"$dir/big.bin" || true
    [ "$(stat -c %s "$dir/mixed.bin")" = 419430400 ] && [ "$(stat -c %s "$dir/big.bin")" = 1073741824 ] \
        || { echo "an input came out short" >&2; exit 1; }
    {
        printf 'file\tbytes\tsha256\tmade of\n'
        printf 'mixed.bin\t%s\t%s\tcorpus tar (23 files), first 128 MiB of large_linux_source.tar, tar of %s; first 419430400 bytes\n' \
            "$(stat -c %s "$dir/mixed.bin")" "$(sha256sum "$dir/mixed.bin" | cut -d' ' -f1)" \
            "$(grep -E '^(libllvm19|unicode-data) ' "$list" | tr '\n' ',' | sed 's/,$//')"
        printf 'big.bin\t%s\t%s\tcorpus tar (23 files), tar of %s, large_linux_source.tar; first 1073741824 bytes\n' \
            "$(stat -c %s "$dir/big.bin")" "$(sha256sum "$dir/big.bin" | cut -d' ' -f1)" \
            "$(tr '\n' ',' <"$list" | sed 's/,$//')"
    } >"$dir/INPUTS.tsv"
    rm -rf "$x"
}

mkdir -p "$dir"
if [ ! -f "$dir/INPUTS.tsv" ] || [ ! -f "$dir/mixed.bin" ] || [ ! -f "$dir/big.bin" ]; then make_inputs; fi
cat "$dir/INPUTS.tsv"
[ "$inputs_only" = 1 ] && exit 0

# --- the runs -------------------------------------------------------------------
tmp=$bench_tmp
[ -x "$qlm" ] || { echo "no qlm in $build" >&2; exit 1; }
for peer in lbzip2 bzip3; do have "$peer" || echo "$peer not found: its rows are left out" >&2; done

# Coders by name; "compress P IN" and "restore P FILE" write standard output.
compress_cmd() {
    local coder=$1 p=$2 in=$3
    case $coder in
        "qlm -"*) read -ra flags <<<"${coder#qlm }"; echo "$qlm ${flags[*]} -T $p -c $in" ;;
        "base qlm -"*) read -ra flags <<<"${coder#base qlm }"; echo "$baseline ${flags[*]} -T $p -c $in" ;;
        lbzip2*) echo "lbzip2 -9 -n $p -c $in" ;;
        bzip3*) echo "bzip3 -j $p -c $in" ;;
    esac
}
restore_cmd() {
    local coder=$1 p=$2 f=$3
    case $coder in
        "qlm -"*) echo "$qlm -d -T $p -c $f" ;;
        "base qlm -"*) echo "$baseline -d -T $p -c $f" ;;
        lbzip2*) echo "lbzip2 -d -n $p -c $f" ;;
        bzip3*) echo "bzip3 -d -j $p -c $f" ;;
    esac
}

declare -A walls peaks sizes
# run_input NAME ROUNDS CODER...: the rounds over the CPU sets and coders.
run_input() {
    local name=$1 in=$dir/$1 n=$2 round set p coder key line cw
    shift 2
    local coders=("$@")
    for round in $(seq "$n"); do
        for set in $cpusets; do
            p=$(cpu_count "$set")
            for coder in "${coders[@]}"; do
                if [[ $coder != *qlm* ]] && [[ " $peer_sets " != *" $set "* ]]; then continue; fi
                key="$name|$coder|$p"
                read -ra cmd <<<"$(compress_cmd "$coder" "$p" "$in")"
                line=$(timed "$tmp/packed" taskset -c "$set" "${cmd[@]}") || { echo "$coder failed compressing" >&2; exit 1; }
                cw=${line%% *}
                walls[$key|c]+="$cw "
                peaks[$key|c]=$(max "${peaks[$key|c]:-0}" "${line##* }")
                sizes[$name|$coder]=$(stat -c %s "$tmp/packed")
                read -ra cmd <<<"$(restore_cmd "$coder" "$p" "$tmp/packed")"
                line=$(timed "$tmp/restored" taskset -c "$set" "${cmd[@]}") || { echo "$coder failed restoring" >&2; exit 1; }
                walls[$key|d]+="${line%% *} "
                peaks[$key|d]=$(max "${peaks[$key|d]:-0}" "${line##* }")
                cmp -s "$in" "$tmp/restored" || { echo "$name: $coder on $p processors restored other bytes" >&2; exit 1; }
                rm -f "$tmp/packed" "$tmp/restored"
                echo "  round $round, $p processors, $coder: compress $cw s, restore ${line%% *} s" >&2
            done
        done
    done
}
max() { awk -v a="$1" -v b="$2" 'BEGIN { print (a > b ? a : b) }'; }
med() { if [ -n "${walls[$1]:-}" ]; then median ${walls[$1]}; else echo -; fi; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (a == "-" || b == "-") print "-"; else printf "%.2f", a / b }'; }
mib() { if [ -n "${peaks[$1]:-}" ]; then echo $((peaks[$1] / 1024)); else echo -; fi; }

# table NAME CODER...: the markdown table of one input.
table() {
    local name=$1 n=$2 coder set p c d c1 d1
    shift 2
    echo
    echo "$name, $(stat -c %s "$dir/$name") bytes; median of $n rounds, wall seconds; peak is the largest of the rounds"
    echo
    echo "| coder | processors | size (bytes) | compress s | restore s | compress x1 | restore x1 | peak compress MiB | peak restore MiB |"
    echo "|---|---:|---:|---:|---:|---:|---:|---:|---:|"
    for coder in "$@"; do
        c1=-
        d1=-
        for set in $cpusets; do
            p=$(cpu_count "$set")
            [ -n "${walls[$name|$coder|$p|c]:-}" ] || continue
            c=$(med "$name|$coder|$p|c")
            d=$(med "$name|$coder|$p|d")
            [ "$p" = "$(cpu_count "${cpusets%% *}")" ] && { c1=$c; d1=$d; }
            printf '| `%s` | %s | %s | %s | %s | %s | %s | %s | %s |\n' "$coder" "$p" "${sizes[$name|$coder]}" "$c" "$d" \
                "$(ratio "$c1" "$c")" "$(ratio "$d1" "$d")" \
                "$(mib "$name|$coder|$p|c")" "$(mib "$name|$coder|$p|d")"
        done
    done
}

# verdict TEXT OK: one line of the targets' check.
verdict() { if [ "$2" = 1 ]; then echo "- met: $1"; else echo "- MISSED: $1"; fi; }
atleast() { awk -v a="$1" -v b="$2" 'BEGIN { exit !(a >= b) }' && echo 1 || echo 0; }

{
    echo "qlm: $("$qlm" -V | head -n 1); $(lbzip2 --version 2>&1 | head -n 1); $(bzip3 -V 2>&1 | head -n 1)"
    echo "CPU sets: $cpusets; $(nproc) processors; load before the runs: $(cut -d' ' -f1-3 /proc/loadavg)"
} >"$tmp/head"

mixed_coders=("qlm -5" "qlm -5 -B 32M")
big_coders=("qlm -9" "qlm -9 -B 256M")
# A build from before independent members: their rows are left out.
if ! "$qlm" -B 32M -c </dev/null >/dev/null 2>&1; then
    echo "$qlm takes no -B: the rows of members are left out" >&2
    mixed_coders=("qlm -5")
    big_coders=("qlm -9")
fi
if [ -n "$baseline" ]; then mixed_coders=("base qlm -5" "${mixed_coders[@]}"); big_coders=("base qlm -9" "${big_coders[@]}"); fi
have lbzip2 && mixed_coders+=("lbzip2 -9")
have bzip3 && mixed_coders+=("bzip3")
[ "$which" = big ] || run_input mixed.bin "$rounds" "${mixed_coders[@]}"
[ "$which" = mixed ] || run_input big.bin "$big_rounds" "${big_coders[@]}"

cat "$tmp/head"
last=$(cpu_count "${cpusets##* }")
first=$(cpu_count "${cpusets%% *}")
# speedup_targets "INPUT|CODER" TARGET: the heading of an input's targets and
# the verdicts on CODER's speed-up from the first CPU set to the last, both ways.
speedup_targets() {
    local key=$1 target=$2 c d
    echo
    echo "Targets on ${key%%|*} ($last processors against $first):"
    c=$(ratio "$(med "$key|$first|c")" "$(med "$key|$last|c")")
    d=$(ratio "$(med "$key|$first|d")" "$(med "$key|$last|d")")
    verdict "${key#*|} compresses ${c}x faster on $last processors than on $first (target $target)" "$(atleast "$c" "$target")"
    verdict "${key#*|} restores ${d}x faster on $last processors than on $first (target $target)" "$(atleast "$d" "$target")"
}
if [ "$which" != big ]; then
    table mixed.bin "$rounds" "${mixed_coders[@]}"
    m="mixed.bin|qlm -5 -B 32M"
    [ -n "${sizes[$m]:-}" ] && {
    speedup_targets "$m" 6
    if have lbzip2; then
        l=$(med "mixed.bin|lbzip2 -9|$last|c")
        verdict "compressing on $last: qlm -B $(med "$m|$last|c") s, lbzip2 -9 -n$last $l s" \
            "$(atleast "$l" "$(med "$m|$last|c")")"
    fi
    if have bzip3; then
        for dir_ in c d; do
            b=$(med "mixed.bin|bzip3|$last|$dir_")
            verdict "$([ $dir_ = c ] && echo compressing || echo restoring) on $last: qlm -B $(med "$m|$last|$dir_") s, bzip3 -j$last $b s" \
                "$(atleast "$b" "$(med "$m|$last|$dir_")")"
        done
    fi
    one=${sizes[mixed.bin|qlm -5]}
    many=${sizes[$m]}
    pct=$(awk -v a="$many" -v b="$one" 'BEGIN { printf "%+.3f", (a - b) * 100 / b }')
    verdict "size with -B 32M $many bytes, one member $one bytes: $pct % (target within 0.1 %)" \
        "$(awk -v p="$pct" 'BEGIN { print (p <= 0.1 && p >= -0.1) ? 1 : 0 }')"
    }
fi
if [ "$which" != mixed ]; then
    table big.bin "$big_rounds" "${big_coders[@]}"
    m="big.bin|qlm -9 -B 256M"
    [ -n "${sizes[$m]:-}" ] && speedup_targets "$m" 5
fi
if [ -n "$baseline" ]; then
    echo
    echo "One member against the earlier build (median wall seconds, earlier / current; above 1.00 the current is faster):"
    for pair in "mixed.bin|qlm -5" "big.bin|qlm -9"; do
        name=${pair%%|*}
        [ -n "${walls[$pair|$first|c]:-}" ] || continue
        line="- $name ${pair#*|}:"
        for set in $cpusets; do
            p=$(cpu_count "$set")
            line+=" $p: compress $(ratio "$(med "$name|base ${pair#*|}|$p|c")" "$(med "$pair|$p|c")"), restore $(ratio "$(med "$name|base ${pair#*|}|$p|d")" "$(med "$pair|$p|d")");"
        done
        echo "${line%;}"
    done
fi
