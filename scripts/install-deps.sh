#!/usr/bin/env bash
# Installs, with apt-get on Debian 12, what building and running the plugin, its tools and
# the demo need. With --dev it adds what the tests, the sanitizer and fuzz builds, the
# benchmarks and packaging need. Idempotent: does nothing when every package is present.
set -euo pipefail

packages=(
  cmake g++ pkg-config make
  nlohmann-json3-dev libicu-dev libtag1-dev zlib1g-dev
  libturbojpeg0-dev libpng-dev libwebp-dev
  # ffprobe is the metadata fallback and ffmpeg serves cover copies and streams; the demo runs
  # both and reads the stream command with Python.
  ffmpeg python3
)
if [ "${1:-}" = "--dev" ]; then
  packages+=(
    libgtest-dev libre2-dev python3-mutagen musepack-tools
    clang-14 libclang-rt-14-dev valgrind
    strace xfsprogs btrfs-progs
    dpkg-dev file
    # the big-endian check: a cross compiler for s390x and qemu to run its output
    g++-s390x-linux-gnu qemu-user
  )
elif [ $# -gt 0 ]; then
  echo "usage: $0 [--dev]" >&2
  exit 2
fi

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
