#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (ASan + UBSan) and runs each for SECONDS (default
# 60), seeded with fuzz/seeds, the generated test fixtures and tests/corpus; then replays
# fuzz/regressions/<target>/* as a regression set. New findings land in build-fuzz/findings.
set -euo pipefail
seconds=${1:-60}
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build-fuzz -DCMAKE_CXX_COMPILER=clang++-14 -DVORNELLE_FUZZ=ON -DVORNELLE_TESTS=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo > /dev/null
cmake --build build-fuzz -j "$(nproc)"
fixtures=build-fuzz/fixtures
bash tests/fixtures/generate.sh "$fixtures" > /dev/null
mkdir -p build-fuzz/findings
export ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=1
status=0
for target in build-fuzz/fuzz/*_fuzz; do
  name=$(basename "$target")
  corpus=build-fuzz/corpus/$name
  mkdir -p "$corpus"
  seeds=()
  [ -d "fuzz/seeds/$name" ] && seeds+=("fuzz/seeds/$name")
  case $name in
    extract_fuzz|write_fuzz)
      # File targets take one selector byte, then the body.
      for f in "$fixtures"/* tests/corpus/*/*; do
        [ -f "$f" ] || continue
        out="$corpus/seed-$(basename "$f" | tr -c 'A-Za-z0-9._-' _)"
        [ -e "$out" ] || { printf '\x00' > "$out"; head -c 65536 "$f" >> "$out"; }
      done ;;
  esac
  if [ -d "fuzz/regressions/$name" ]; then
    echo "== $name: regression set"
    "$target" -runs=0 fuzz/regressions/"$name"/* > "build-fuzz/findings/$name.regressions.log" 2>&1 || {
      echo "$name: a regression case fails (build-fuzz/findings/$name.regressions.log)"; status=1; }
  fi
  echo "== $name: ${seconds}s"
  "$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -artifact_prefix="build-fuzz/findings/$name-" "$corpus" "${seeds[@]}" \
    > "build-fuzz/findings/$name.log" 2>&1 || { echo "$name: finding (build-fuzz/findings/$name.log)"; status=1; }
  grep -E '^Done|stat::number_of_executed_units' "build-fuzz/findings/$name.log" | tail -1 || true
done
exit $status
