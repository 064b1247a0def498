#!/usr/bin/env bash
# Everything `make bench` does: installs the dependencies, builds the plugin and the
# benchmarks, generates the benchmark library with FFmpeg (kept between runs) and runs the
# benchmarks, which print their figures beside the goals.
# Environment: BUILD (build directory, default build), JOBS (build jobs, default the core
# count), BENCH_SCALE (library size, 1 = about 200 files of each kind; 0.05 for a quick run),
# WRITE_RUNS (rounds of the write benchmark, default 5).
# Extra arguments go to library_bench (--runs N, --ffprobe-sample N, --threads 1,2,4,8,
# --markdown).
# As root, the write benchmark also edits on XFS (reflink) and btrfs images loop-mounted
# under $BUILD/bench-mounts for the run; where mounting is refused it says so and skips them.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD:-build}
jobs=${JOBS:-$(nproc)}
scale=${BENCH_SCALE:-1}

bash scripts/install-deps.sh --dev
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$jobs" --target vornelle vornelle-scan benchmarks
echo "Generating the benchmark library in $build/bench-library (scale $scale)..." >&2
bash scripts/bench-library.sh "$build/bench-library" "$scale"
"$build/bench/library_bench" "$build/bench-library" "$@"

# The library scan as a user runs it (every extension extract_metadata reads).
if [ -x "$build/vornelle-scan" ]; then
  echo
  echo "vornelle-scan over the benchmark library (--no-ffprobe):"
  "$build/vornelle-scan" "$build/bench-library" --no-ffprobe 2>&1 >/dev/null | tr '\r' '\n' | grep -v '^\[' || true
fi

# File systems that share extents, for the edits that grow a tag at the front.
mounts=$build/bench-mounts
fs_args=()
mounted=()
unmount_all() {
  local dir
  for dir in "${mounted[@]}"; do umount "$dir" 2>/dev/null || true; done
  rm -rf "$mounts"
}
trap unmount_all EXIT
mount_image() { # NAME MKFS...
  local name=$1 image=$mounts/$1.img dir=$mounts/$1 why
  shift
  mkdir -p "$dir"
  rm -f "$image"
  truncate -s 3G "$image"  # the 20-hour MP3 rows hold three copies of a 576 MB file at once
  if [ "$(id -u)" != 0 ]; then
    fs_args+=(--skipped "$name=not root, cannot mount")
  elif ! command -v "$1" >/dev/null; then
    fs_args+=(--skipped "$name=$1 not installed")
  elif ! why=$("$@" "$image" 2>&1 >/dev/null); then
    fs_args+=(--skipped "$name=$1 failed: ${why//$'\n'/ }")
  elif ! why=$(mount -o loop "$image" "$dir" 2>&1); then
    fs_args+=(--skipped "$name=mount refused: ${why//$'\n'/ }")
  else
    mounted+=("$dir")
    fs_args+=(--fs "$name=$dir")
    return 0
  fi
  rm -f "$image"
}
mount_image xfs mkfs.xfs -q -f -m reflink=1
mount_image btrfs mkfs.btrfs -q -f

echo
echo "== write_bench"
"$build/bench/write_bench" "$build/bench-library/.write" --runs "${WRITE_RUNS:-5}" "${fs_args[@]}"

# The other benchmarks take no arguments.
for bench in "$build"/bench/*_bench; do
  case $(basename "$bench") in library_bench | write_bench) continue ;; esac
  echo
  echo "== $(basename "$bench")"
  "$bench"
done
