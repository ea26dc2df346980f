#!/usr/bin/env bash
# Builds the Debian packages from the source tree, unpacks them into a
# scratch root with dpkg -x and uses what they install: the commands (also
# by the names unqlm and qlmcat), their manual pages, and C and C++
# programs built against the installed headers, libraries, CMake package and
# pkg-config file, and the Python package. lintian, where installed,
# must report no error.
#   tests/package/package_test.sh SOURCE_DIR WORK_DIR
set -euo pipefail

source_dir=$(realpath "$1")
work=$2
rm -rf "$work"
mkdir -p "$work"
work=$(realpath "$work")

BUILD_DIR="$work/build" "$source_dir/scripts/package.sh" > "$work/package.log" 2>&1 ||
  { cat "$work/package.log"; exit 1; }
root=$work/root
for deb in "$work"/build/*.deb; do dpkg -x "$deb" "$root"; done
for package in quelm libquelm1 libquelm-dev python3-quelm; do
  ls "$work"/build/${package}_*.deb > /dev/null
done

libdir=$root/usr/lib/$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null || gcc -print-multiarch)
export LD_LIBRARY_PATH=$libdir

fail() { echo "package test: $*" >&2; exit 1; }

# The commands: a round trip through each, and the same bytes from both.
head -c 300000 "$source_dir/README.md" > "$work/in" 2>/dev/null || true
cat "$source_dir"/src/*/*.cpp >> "$work/in"
"$root/usr/bin/quelm" c 2 "$work/in" "$work/in.quelm" > /dev/null
"$root/usr/bin/quelm" d "$work/in.quelm" "$work/back" > /dev/null
cmp "$work/in" "$work/back" || fail "quelm did not restore its input"
"$root/usr/bin/qlm" -2 -c "$work/in" > "$work/in.qlm"
cmp "$work/in.quelm" "$work/in.qlm" || fail "qlm and quelm wrote different files"
"$root/usr/bin/qlm" -t "$work/in.qlm" || fail "qlm -t failed"
"$root/usr/bin/qlm" -dc "$work/in.qlm" | cmp - "$work/in" || fail "qlm -d did not restore its input"
"$root/usr/bin/qlm" --version | grep -q '^qlm (Quelm) ' || fail "qlm --version"
# unqlm and qlmcat: links to qlm that restore.
for name in unqlm qlmcat; do
  [ "$(readlink "$root/usr/bin/$name")" = qlm ] || fail "/usr/bin/$name is not a link to qlm"
done
"$root/usr/bin/qlmcat" "$work/in.qlm" | cmp - "$work/in" || fail "qlmcat did not restore its input"
mkdir "$work/names"
cp "$work/in.qlm" "$work/names/in.qlm"
"$root/usr/bin/unqlm" "$work/names/in.qlm" || fail "unqlm failed"
cmp "$work/names/in" "$work/in" || fail "unqlm did not restore its input"

# The manual pages are compressed and read as manual pages; those of unqlm
# and qlmcat are links to qlm's.
for name in unqlm qlmcat; do
  [ "$(readlink "$root/usr/share/man/man1/$name.1.gz")" = qlm.1.gz ] || fail "$name.1.gz is not a link to qlm.1.gz"
done
for page in quelm qlm unqlm qlmcat; do
  file=$root/usr/share/man/man1/$page.1.gz
  gzip -t "$file" || fail "$file is not gzip data"
  zcat "$file" | grep -q '^\.TH' || fail "$file is no manual page"
  if command -v man > /dev/null; then
    man -l "$file" 2>/dev/null | grep -q . || fail "man cannot show $file"
  fi
done

# Programs built against the unpacked development package.
cmake -S "$source_dir/tests/install/c_consumer" -B "$work/c" -DCMAKE_PREFIX_PATH="$root/usr" \
  -DCMAKE_BUILD_TYPE=Release > "$work/c.log" 2>&1 || { cat "$work/c.log"; exit 1; }
cmake --build "$work/c" >> "$work/c.log" 2>&1 || { cat "$work/c.log"; exit 1; }
for program in c_consumer_cmake c_consumer_pkgconfig; do
  "$work/c/$program" "$work" || fail "$program failed"
done
cmake -S "$source_dir/tests/install/consumer" -B "$work/cxx" -DCMAKE_PREFIX_PATH="$root/usr" \
  -DCMAKE_BUILD_TYPE=Release > "$work/cxx.log" 2>&1 || { cat "$work/cxx.log"; exit 1; }
cmake --build "$work/cxx" >> "$work/cxx.log" 2>&1 || { cat "$work/cxx.log"; exit 1; }
for program in consumer_cmake_shared consumer_pkgconfig_shared consumer_cmake_static consumer_pkgconfig_static; do
  "$work/cxx/$program" || fail "$program failed"
done

# The Python package, from where Debian's Python looks for it, with its
# type stubs beside it; it needs no libquelm1.
python_dir=$root/usr/lib/python3/dist-packages
for file in __init__.py __init__.pyi py.typed; do
  [ -f "$python_dir/quelm/$file" ] || fail "python3-quelm has no quelm/$file"
done
(cd "$work" && env -u LD_LIBRARY_PATH PYTHONPATH="$python_dir" PYTHONDONTWRITEBYTECODE=1 /usr/bin/python3 -c \
  "import quelm; assert quelm.decompress(quelm.compress(b'x' * 1000)) == b'x' * 1000") ||
  fail "the Python module does not round-trip"
dpkg-deb -f "$work"/build/python3-quelm_*.deb Depends | grep -q 'python3 (>=' || fail "python3-quelm does not depend on python3"

if command -v lintian > /dev/null; then
  lintian --tag-display-limit 0 "$work"/build/*.deb > "$work/lintian.log" 2>&1 || true
  cat "$work/lintian.log"
  if grep -q '^E: ' "$work/lintian.log"; then fail "lintian reports errors"; fi
fi
echo "package test: passed"
