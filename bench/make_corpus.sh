#!/usr/bin/env bash
# Builds the benchmark corpus in bench/corpus/ from Debian packages only.
#
# Every file is taken from (or converted from) a file inside a .deb fetched
# with `apt-get download` and unpacked with `dpkg-deb -x`; the tools that do
# the conversions are installed with apt-get. Conversions use fixed options
# (no dither, no timestamps, fixed tar metadata), so the same package
# versions give byte-identical files. bench/corpus/MANIFEST.tsv lists each
# file's kind, size, SHA-256 and origin (package, version, path inside the
# package, how it was made).
#
# usage: bench/make_corpus.sh [--no-large] [--no-install]
#   --no-large    skip the 300 MiB text-heavy file (saves ~150 MB download)
#   --no-install  do not run apt-get install for the conversion tools
# Needs root for apt-get install (or --no-install with the tools present).
set -euo pipefail

large=1
install=1
for arg in "$@"; do
    case $arg in
        --no-large) large=0 ;;
        --no-install) install=0 ;;
        *) echo "unknown option: $arg" >&2; exit 2 ;;
    esac
done

here=$(cd "$(dirname "$0")" && pwd)
out=$here/corpus
debs=$out/.debs     # downloaded packages, kept between runs
x=$out/.x           # unpacked packages, removed at the end
mkdir -p "$out" "$debs"
rm -rf "$x"
mkdir -p "$x"
export LC_ALL=C TZ=UTC

if [ "$install" = 1 ]; then
    export DEBIAN_FRONTEND=noninteractive
    if ! apt-get -o DPkg::Lock::Timeout=600 install -y --no-install-recommends sox libsox-fmt-all netpbm imagemagick \
            bible-kjv xz-utils tar gawk coreutils >/dev/null; then
        apt-get update >/dev/null
        apt-get -o DPkg::Lock::Timeout=600 install -y --no-install-recommends sox libsox-fmt-all netpbm imagemagick \
            bible-kjv xz-utils tar gawk coreutils >/dev/null
    fi
fi

# fetch PKG: downloads the candidate version of PKG (once) and unpacks it
# into $x/PKG; notes its version in version_of.
declare -A version_of
fetch() {
    local pkg=$1 deb
    deb=$(ls "$debs"/"${pkg}"_*.deb 2>/dev/null | head -n 1 || true)
    local want
    want=$(apt-cache policy "$pkg" | awk '/Candidate:/ { print $2 }')
    if [ -n "$deb" ] && [ "$(dpkg-deb -f "$deb" Version)" != "$want" ]; then
        rm -f "$deb"
        deb=
    fi
    if [ -z "$deb" ]; then
        (cd "$debs" && apt-get download -o APT::Sandbox::User=root "$pkg" >/dev/null)
        deb=$(ls "$debs"/"${pkg}"_*.deb | head -n 1)
    fi
    if [ ! -d "$x/$pkg" ]; then
        mkdir -p "$x/$pkg"
        dpkg-deb -x "$deb" "$x/$pkg"
    fi
    version_of[$pkg]=$(dpkg-deb -f "$deb" Version)
}

manifest=$out/MANIFEST.tsv.new
printf 'file\tkind\tbytes\tsha256\tpackage\tversion\tpath_in_package\thow\n' >"$manifest"
# record FILE KIND PKG PATH HOW: appends one manifest line.
record() {
    local f=$1 kind=$2 pkg=$3 path=$4 how=$5
    local sum size ver="" p
    for p in ${pkg//,/ }; do ver=${ver:+$ver,}${version_of[$p]}; done
    sum=$(sha256sum "$out/$f" | cut -d' ' -f1)
    size=$(stat -c %s "$out/$f")
    printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$f" "$kind" "$size" "$sum" "$pkg" \
        "$ver" "$path" "$how" >>"$manifest"
    printf '%-28s %-8s %11s\n' "$f" "$kind" "$size"
}

# det_tar OUT DIR PATH...: a tar whose bytes depend only on the files' names,
# contents and modes.
det_tar() {
    local o=$1 d=$2
    shift 2
    tar --sort=name --format=gnu --mtime=@1700000000 --owner=0 --group=0 --numeric-owner \
        --no-acls --no-xattrs --no-selinux -C "$d" -cf "$o" "$@"
}

# --- English prose: the King James Bible as plain text --------------------
fetch bible-kjv-text
version_of[bible-kjv-text]="${version_of[bible-kjv-text]} (decoded by bible-kjv $(dpkg-query -W -f '${Version}' bible-kjv))"
bible -l80 -p "$x/bible-kjv-text/usr/lib" 'Gen1:1-Rev22:21' </dev/null >"$out/prose_kjv_bible.txt"
record prose_kjv_bible.txt prose bible-kjv-text usr/lib/bible.data "bible -l80 Gen1:1-Rev22:21"

# --- dictionary-style text: a large English word list ---------------------
fetch wamerican-insane
cp "$x/wamerican-insane/usr/share/dict/american-english-insane" "$out/dict_american_english.txt"
record dict_american_english.txt dictionary wamerican-insane usr/share/dict/american-english-insane copy

# --- source code: the Python standard library and part of Linux ------------
fetch libpython3.11-minimal
fetch libpython3.11-stdlib
mkdir -p "$x/py/usr"
cp -a "$x/libpython3.11-minimal/usr/." "$x/py/usr/"
cp -a "$x/libpython3.11-stdlib/usr/." "$x/py/usr/"
det_tar "$out/src_python_stdlib.tar" "$x/py/usr/lib" --exclude='*.so' --exclude=__pycache__ python3.11
record src_python_stdlib.tar source libpython3.11-minimal,libpython3.11-stdlib usr/lib/python3.11 \
    "tar of both packages' usr/lib/python3.11 without *.so"

fetch linux-source-6.1
linux_xz=$(ls "$x"/linux-source-6.1/usr/src/linux-source-6.1.tar.xz)
mkdir -p "$x/linux"
tar -xJf "$linux_xz" -C "$x/linux" linux-source-6.1/kernel linux-source-6.1/mm linux-source-6.1/lib
det_tar "$out/src_linux_kernel_mm_lib.tar" "$x/linux" linux-source-6.1
record src_linux_kernel_mm_lib.tar source linux-source-6.1 \
    "usr/src/linux-source-6.1.tar.xz: kernel/ mm/ lib/" "tar of the three trees"

# --- XML and HTML ----------------------------------------------------------
fetch libgtk-3-dev
cp "$x/libgtk-3-dev/usr/share/gir-1.0/Gtk-3.0.gir" "$out/xml_gtk3.gir"
record xml_gtk3.gir xml libgtk-3-dev usr/share/gir-1.0/Gtk-3.0.gir copy
fetch bash-doc
cp "$x/bash-doc/usr/share/doc/bash/bashref.html" "$out/html_bashref.html"
record html_bashref.html html bash-doc usr/share/doc/bash/bashref.html copy

# --- mail: the e-mail messages shipped as test data, as one mbox ------------
fetch libpython3.11-testsuite
fetch python3-django-hyperkitty
fetch mailman3
fetch spamassassin
{
    ls "$x"/libpython3.11-testsuite/usr/lib/python3.11/test/test_email/data/msg_*.txt
    ls "$x"/python3-django-hyperkitty/usr/lib/python3/dist-packages/hyperkitty/tests/testdata/*.txt
    find "$x"/mailman3/usr/lib/python3/dist-packages/mailman -path '*/tests/data/*.eml'
    ls "$x"/spamassassin/usr/share/doc/spamassassin/examples/sample-*.txt
} | sort >"$x/mail.list"
# One message per file: a "From " separator line unless the file starts with
# one, body lines that start with "From " quoted with ">", a blank line after.
while read -r msg; do
    awk 'NR == 1 && !/^From / { print "From corpus@localhost Thu Jan  1 00:00:00 1970" }
         NR > 1 && /^>*From / { $0 = ">" $0 }
         { print }
         END { print "" }' "$msg"
done <"$x/mail.list" >"$out/mail_test_messages.mbox"
record mail_test_messages.mbox mail libpython3.11-testsuite,python3-django-hyperkitty,mailman3,spamassassin \
    "test_email/data/msg_*.txt; hyperkitty/tests/testdata/*.txt; mailman/**/tests/data/*.eml; spamassassin/examples/sample-*.txt" \
    "messages in name order joined as mbox"

# --- executables -----------------------------------------------------------
fetch gdb
cp "$x/gdb/usr/bin/gdb" "$out/elf_x86_64_gdb"
record elf_x86_64_gdb elf gdb usr/bin/gdb copy
fetch gcc-mingw-w64-x86-64-win32-runtime
cp "$x"/gcc-mingw-w64-x86-64-win32-runtime/usr/lib/gcc/x86_64-w64-mingw32/*/libgfortran-5.dll "$out/pe_x64_libgfortran.dll"
record pe_x64_libgfortran.dll pe gcc-mingw-w64-x86-64-win32-runtime \
    "$(cd "$x/gcc-mingw-w64-x86-64-win32-runtime" && ls usr/lib/gcc/x86_64-w64-mingw32/*/libgfortran-5.dll)" copy
fetch nsis-common
cp "$x/nsis-common/usr/share/nsis/Plugins/x86-unicode/NSISdl.dll" "$out/pe_x86_nsisdl.dll"
record pe_x86_nsisdl.dll pe nsis-common usr/share/nsis/Plugins/x86-unicode/NSISdl.dll copy
for f in pe_x64_libgfortran.dll pe_x86_nsisdl.dll; do
    [ "$(head -c 4 "$out/$f" | od -An -tx1 | tr -d ' ')" = 4d5a9000 ] || { echo "$f is not an MZ file" >&2; exit 1; }
done

# --- audio: WAV excerpts of recorded music at four sample widths ------------
fetch asc-music
music=$x/asc-music/usr/share/games/asc/music
# -D: no dither; -R: repeatable; trim START LENGTH in seconds.
sox -D -R "$music/frontiers.mp3" -b 16 -e signed-integer "$out/wav_16bit_stereo.wav" trim 40 60
record wav_16bit_stereo.wav audio asc-music usr/share/games/asc/music/frontiers.mp3 "sox -b 16 stereo 22.05 kHz, 60 s from 0:40"
sox -D -R "$music/time_to_strike.mp3" -b 8 -e unsigned-integer -c 1 -r 22050 "$out/wav_8bit_mono.wav" trim 30 60
record wav_8bit_mono.wav audio asc-music usr/share/games/asc/music/time_to_strike.mp3 "sox -b 8 mono 22.05 kHz, 60 s from 0:30"
sox -D -R "$music/machine_wars.mp3" -b 24 -e signed-integer "$out/wav_24bit_stereo.wav" trim 30 30
record wav_24bit_stereo.wav audio asc-music usr/share/games/asc/music/machine_wars.mp3 "sox -b 24 stereo 22.05 kHz, 30 s from 0:30"
sox -D -R "$music/frontiers.mp3" -b 32 -e signed-integer "$out/wav_32bit_stereo.wav" trim 120 30
record wav_32bit_stereo.wav audio asc-music usr/share/games/asc/music/frontiers.mp3 "sox -b 32 stereo 22.05 kHz, 30 s from 2:00"

# --- images: photographs as raw and as compressed formats ------------------
fetch plasma-workspace-wallpapers
wall=$x/plasma-workspace-wallpapers/usr/share/wallpapers
jpegtopnm -quiet "$wall/Path/contents/images/2560x1600.jpg" >"$x/path.ppm"
ppmtobmp -quiet -bpp 24 "$x/path.ppm" >"$out/img_photo_path.bmp"
record img_photo_path.bmp image plasma-workspace-wallpapers usr/share/wallpapers/Path/contents/images/2560x1600.jpg \
    "jpegtopnm | ppmtobmp -bpp 24 (2560x1600)"
jpegtopnm -quiet "$wall/Autumn/contents/images/2560x1600.jpg" | pamcut -left 320 -top 200 -width 1920 -height 1200 >"$out/img_photo_autumn.ppm"
record img_photo_autumn.ppm image plasma-workspace-wallpapers usr/share/wallpapers/Autumn/contents/images/2560x1600.jpg \
    "jpegtopnm | pamcut centre 1920x1200 (P6)"
jpegtopnm -quiet "$wall/FallenLeaf/contents/images/2560x1600.jpg" | ppmtopgm >"$out/img_photo_fallenleaf.pgm"
record img_photo_fallenleaf.pgm image plasma-workspace-wallpapers usr/share/wallpapers/FallenLeaf/contents/images/2560x1600.jpg \
    "jpegtopnm | ppmtopgm (P5, 2560x1600)"
jpegtopnm -quiet "$wall/ColorfulCups/contents/images/2560x1600.jpg" | pamcut -left 480 -top 200 -width 1600 -height 1200 \
    | pamtotiff -none >"$out/img_photo_cups.tif"
record img_photo_cups.tif image plasma-workspace-wallpapers usr/share/wallpapers/ColorfulCups/contents/images/2560x1600.jpg \
    "jpegtopnm | pamcut centre 1600x1200 | pamtotiff -none"
cp "$wall/Path/contents/images/2560x1600.jpg" "$out/jpeg_photo_path.jpg"
record jpeg_photo_path.jpg jpeg plasma-workspace-wallpapers usr/share/wallpapers/Path/contents/images/2560x1600.jpg copy
# A GIF made by ImageMagick's colour reduction with its default dithering,
# which is deterministic; no metadata is written.
convert "$wall/Kite/contents/images/2560x1600.jpg" -resize 50% -colors 256 -strip "GIF:$out/gif_photo_kite.gif"
record gif_photo_kite.gif gif plasma-workspace-wallpapers usr/share/wallpapers/Kite/contents/images/2560x1600.jpg \
    "convert -resize 50% -colors 256 -strip (1280x800)"
fetch python3-skimage
cp "$x/python3-skimage/usr/lib/python3/dist-packages/skimage/data/astronaut.png" "$out/png_photo_astronaut.png"
record png_photo_astronaut.png png python3-skimage usr/lib/python3/dist-packages/skimage/data/astronaut.png copy

# --- documents and databases -----------------------------------------------
fetch gnuplot-doc
cp "$x/gnuplot-doc/usr/share/doc/gnuplot/gnuplot.pdf" "$out/pdf_gnuplot.pdf"
record pdf_gnuplot.pdf pdf gnuplot-doc usr/share/doc/gnuplot/gnuplot.pdf copy
fetch proj-data
cp "$x/proj-data/usr/share/proj/proj.db" "$out/sqlite_proj.db"
record sqlite_proj.db sqlite proj-data usr/share/proj/proj.db copy

# --- one text-heavy file of 300 MiB for the largest model size -------------
if [ "$large" = 1 ]; then
    # The first 300 MiB of the Linux source tar: C sources, headers and docs.
    { xz -dc "$linux_xz" || true; } | head -c 314572800 >"$out/large_linux_source.tar"
    [ "$(stat -c %s "$out/large_linux_source.tar")" = 314572800 ] || { echo "short large file" >&2; exit 1; }
    record large_linux_source.tar large linux-source-6.1 usr/src/linux-source-6.1.tar.xz \
        "xz -dc | first 314572800 bytes"
fi

mv "$manifest" "$out/MANIFEST.tsv"
rm -rf "$x"
echo "corpus in $out, manifest $out/MANIFEST.tsv"
