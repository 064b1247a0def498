#!/usr/bin/env bash
# Everything `make bench` does: installs the dependencies, builds the plugin and the
# benchmarks, generates the benchmark library with FFmpeg (kept between runs) and runs the
# benchmarks, which print their figures beside the goals.
# Environment: BUILD (build directory, default build), JOBS (build jobs, default the core
# count), BENCH_SCALE (library size, 1 = about 200 files of each kind; 0.05 for a quick run).
# Extra arguments go to library_bench (--runs N, --ffprobe-sample N, --threads 1,2,4,8,
# --markdown).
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

# The other benchmarks take no arguments; write_bench is run by library_bench.
for bench in "$build"/bench/*_bench; do
  case $(basename "$bench") in library_bench | write_bench) continue ;; esac
  echo
  echo "== $(basename "$bench")"
  "$bench"
done
