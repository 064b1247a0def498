#!/usr/bin/env bash
# Installs, with apt-get on Debian 12, everything needed to build, test, fuzz and demo the
# plugin. Idempotent: does nothing when every package is already present.
set -euo pipefail

packages=(
  cmake g++ pkg-config make
  nlohmann-json3-dev libicu-dev libtag1-dev libre2-dev
  libturbojpeg0-dev libpng-dev libwebp-dev
  libgtest-dev
  ffmpeg python3-mutagen musepack-tools
  clang-14 libclang-rt-14-dev
  valgrind strace xfsprogs btrfs-progs
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "Installing: ${missing[*]}" >&2
sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
