#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for the given seconds (default 60)
# on a copy of its seed corpus, so that runs never write into the repository.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz

for source in fuzz/*.cpp; do
  [ -e "$source" ] || continue
  name=$(basename "$source" .cpp)
  work=build/fuzz/run/$name
  rm -rf "$work"
  mkdir -p "$work/corpus" "$work/artifacts"
  if [ -d "fuzz/corpus/$name" ]; then cp -r "fuzz/corpus/$name/." "$work/corpus/"; fi
  echo "fuzz: $name for $seconds s"
  "build/fuzz/fuzz/$name" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -artifact_prefix="$work/artifacts/" -print_final_stats=1 "$work/corpus" >"$work/log" 2>&1 ||
    { tail -n 80 "$work/log"; echo "fuzz: $name failed; inputs in $work/artifacts" >&2; exit 1; }
  tail -n 12 "$work/log"
done
