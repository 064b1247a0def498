#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (ASan + UBSan) and runs each for SECONDS (default
# 60), seeded with fuzz/seeds, the generated test fixtures and tests/corpus; then replays
# fuzz/regressions/<target>/* as a regression set. New findings land in build-fuzz/findings.
set -euo pipefail
seconds=${1:-60}
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh --dev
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
      # File targets take one byte that selects the extension (the order of kExtensions in
      # fuzz/fuzz_files.h), then the body.
      extensions=(mp3 mp2 mp1 aac aif aiff aifc afc ape flac mp4 m4a m4b m4p m4r m4v 3gp mpc mp+ mpp ogg opus spx wav wave wv wma)
      while IFS= read -r -d '' f; do
        ext=${f##*.}; ext=${ext,,}; index=0
        for i in "${!extensions[@]}"; do [ "${extensions[$i]}" = "$ext" ] && index=$i; done
        out="$corpus/seed-$(basename "$f" | tr -c 'A-Za-z0-9._-' _)"
        [ -e "$out" ] || { printf "\\$(printf '%03o' "$index")" > "$out"; head -c 65536 "$f" >> "$out"; }
      done < <(find "$fixtures" tests/corpus -type f -print0 2>/dev/null) ;;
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
