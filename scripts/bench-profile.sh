#!/usr/bin/env bash
# Profiles extract_metadata against the bare TagLib read with callgrind: for each format of a
# benchmark library, runs library_bench's child mode (200 calls on one thread) under
# valgrind and prints the instructions per call, less those of an idle child. The callgrind
# files stay in OUTDIR for callgrind_annotate (--inclusive=yes shows where the time goes).
# Usage: scripts/bench-profile.sh LIBRARY_DIR [OUTDIR] [MODE...]   (modes: rescan
# nocover bare fileref idle; default rescan fileref). Use a small library (scripts/bench-library.sh DIR 0.01).
set -euo pipefail
if [ $# -lt 1 ]; then
  echo "usage: $0 LIBRARY_DIR [OUTDIR] [MODE...]" >&2
  exit 2
fi
library=$1
out=${2:-${BUILD:-build}/profile}
shift $(($# >= 2 ? 2 : 1))
modes=("$@")
[ ${#modes[@]} -gt 0 ] || modes=(rescan fileref)
bench=${BUILD:-build}/bench/library_bench
calls=200 # library_bench's kMinCalls
mkdir -p "$out"

instructions() {
  valgrind --tool=callgrind --callgrind-out-file="$1" "$bench" --child "$2" "$library" "$3" 1 2>&1 >/dev/null |
    awk '/Collected/ { gsub(",", "", $4); print $4 }'
}

idle=$(instructions "$out/idle.callgrind" idle mp3)
for group in mp3 flac opus vorbis "m4b moov first" "m4b moov last" "m4b 15 MB cover" "m4b 10 KB cover" \
  "m4b 1 MB description"; do
  for mode in "${modes[@]}"; do
    file="$out/${mode}-${group// /-}.callgrind"
    total=$(instructions "$file" "$mode" "$group")
    awk -v g="$group" -v m="$mode" -v t="$total" -v i="$idle" -v c="$calls" -v f="$file" \
      'BEGIN { printf "%-16s %-8s %8.2f M instructions/call  %s\n", g, m, (t - i) / c / 1e6, f }'
  done
done
