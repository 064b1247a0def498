#!/usr/bin/env bash
# Compiles every source of the library for s390x (big-endian), then builds
# tests/big_endian/byte_order_check.cpp with the code that reads bytes several at a time for
# this machine and for s390x, runs the latter under qemu and fails unless both print the same.
# Debian ships the TagLib, ICU, libpng, libjpeg-turbo, libwebp and zlib headers identically
# for every architecture (outside the multiarch directories), so they serve the cross compile;
# their libraries do not exist for s390x here, so nothing that needs them is linked or run
# (`make portable-test` runs the whole suite with the portable byte loops). Skips, saying so,
# without g++-s390x-linux-gnu and qemu-user.
set -euo pipefail
cd "$(dirname "$0")/.."
out=${1:-build-big-endian}
if ! command -v s390x-linux-gnu-g++ >/dev/null || ! command -v qemu-s390x >/dev/null; then
  echo "big-endian check skipped: needs the packages g++-s390x-linux-gnu and qemu-user" >&2
  exit 0
fi
mkdir -p "$out/include"
# Only these architecture-independent headers of the host may reach the cross compiler.
for header in nlohmann taglib unicode webp turbojpeg.h png.h pngconf.h pnglibconf.h zlib.h zconf.h; do
  ln -sfn "/usr/include/$header" "$out/include/$header"
done
find src -name '*.cpp' -print0 | xargs -0 -P "${JOBS:-4}" -I{} \
  s390x-linux-gnu-g++ -std=c++23 -O2 -Wall -Wextra -DVORNELLE_VERSION='"check"' -Isrc -I"$out/include" \
  -I"$out/include/taglib" -c {} -o /dev/null
echo "big-endian check: every library source compiles for s390x" >&2
sources=(tests/big_endian/byte_order_check.cpp src/common/utf8.cpp src/lib/json_text.cpp
  src/extract/description_markup.cpp src/extract/fix_encoding.cpp src/extract/gb18030_index.cpp)
g++ -std=c++23 -O2 -Isrc "${sources[@]}" -o "$out/check-native"
s390x-linux-gnu-g++ -std=c++23 -O2 -static -Isrc -I"$out/include" "${sources[@]}" -o "$out/check-s390x"
"$out/check-native" > "$out/native.txt"
qemu-s390x "$out/check-s390x" > "$out/s390x.txt"
cmp "$out/native.txt" "$out/s390x.txt"
echo "big-endian check passed: $(wc -l < "$out/native.txt") outputs identical on s390x" >&2
