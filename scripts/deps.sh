#!/usr/bin/env bash
# Installs the Debian packages that building, testing and benchmarking need,
# and only when one of them is missing (so a prepared machine needs no network).
#   scripts/deps.sh [EXTRA_PACKAGE...]
set -euo pipefail

packages=(cmake g++ clang libgtest-dev libgmock-dev libbenchmark-dev libxxhash-dev xxhash
          pkg-config bzip2 xz-utils python3 python3-dev pybind11-dev python3-pytest
          tar bsdutils "$@")

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing: ${missing[*]}"
sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then
  command -v sudo >/dev/null || { echo "need root or sudo to install: ${missing[*]}" >&2; exit 1; }
  sudo_cmd=(sudo)
fi
export DEBIAN_FRONTEND=noninteractive
# Wait for another apt run (a corpus build, say) instead of failing on its lock.
lock=(-o DPkg::Lock::Timeout=600)
"${sudo_cmd[@]}" apt-get update -q
"${sudo_cmd[@]}" apt-get "${lock[@]}" install -y -q --no-install-recommends "${missing[@]}" </dev/null
