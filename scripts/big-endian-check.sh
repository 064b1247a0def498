#!/usr/bin/env bash
# Builds tests/big_endian/byte_order_check.cpp with its sources for this machine and for s390x
# (big-endian), runs the latter under qemu, and fails unless both print the same. TagLib and
# ICU are not available for a cross build, so this covers the code that reads bytes several at
# a time, not the whole library; `make portable-test` runs the whole suite with the portable
# byte loops. Skips, saying so, without g++-s390x-linux-gnu and qemu-user.
set -euo pipefail
cd "$(dirname "$0")/.."
out=${1:-build-big-endian}
if ! command -v s390x-linux-gnu-g++ >/dev/null || ! command -v qemu-s390x >/dev/null; then
  echo "big-endian check skipped: needs the packages g++-s390x-linux-gnu and qemu-user" >&2
  exit 0
fi
mkdir -p "$out/include"
# nlohmann/json is header-only and the same for every target; nothing else of the host's
# include directory may reach the cross compiler.
ln -sfn /usr/include/nlohmann "$out/include/nlohmann"
sources=(tests/big_endian/byte_order_check.cpp src/common/utf8.cpp src/lib/json_text.cpp
  src/extract/description_markup.cpp src/extract/fix_encoding.cpp src/extract/gb18030_index.cpp)
g++ -std=c++23 -O2 -Isrc "${sources[@]}" -o "$out/check-native"
s390x-linux-gnu-g++ -std=c++23 -O2 -static -Isrc -I"$out/include" "${sources[@]}" -o "$out/check-s390x"
"$out/check-native" > "$out/native.txt"
qemu-s390x "$out/check-s390x" > "$out/s390x.txt"
cmp "$out/native.txt" "$out/s390x.txt"
echo "big-endian check passed: $(wc -l < "$out/native.txt") outputs identical on s390x" >&2
