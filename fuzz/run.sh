#!/usr/bin/env bash
# Builds the fuzz targets with clang in build-fuzz/ and runs all three at once, each over its
# corpus for a bounded time. New inputs and any crashing input go to build-fuzz/fuzz/<target>/,
# never into fuzz/corpus/.
#   fuzz/run.sh [seconds per target, default 60] [processes per target, default 1]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
processes=${2:-1}
build=build-fuzz
jobs=$(nproc 2>/dev/null || echo 2)
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_COMPILER=clang++ \
  -DRAYTRACE_FUZZ=ON -DRAYTRACE_TESTS=OFF >/dev/null
cmake --build "$build" -j "$jobs" --target fuzz_scene fuzz_views fuzz_render

declare -A dictionary=([scene]=scene [views]=views [render]=scene)
pids=()
for target in scene views render; do
  work="$build/fuzz/$target"
  rm -rf "$work"
  mkdir -p "$work/new" "$work/artifacts"
  # Several processes write their logs as fuzz-<n>.log in the folder they start in.
  (cd "$work" && exec "../fuzz_$target" -dict="../../../fuzz/${dictionary[$target]}.dict" \
      -max_len=8192 -max_total_time="$seconds" -jobs="$processes" -workers="$processes" \
      -artifact_prefix=artifacts/ -print_final_stats=1 new "../../../fuzz/corpus/$target" \
      >log.txt 2>&1) &
  pids+=($!)
done

failed=0
for i in 0 1 2; do
  target=$(echo scene views render | cut -d' ' -f$((i + 1)))
  work="$build/fuzz/$target"
  if wait "${pids[$i]}"; then
    runs=$(cat "$work"/log.txt "$work"/fuzz-*.log 2>/dev/null | grep -a '^stat::number_of_executed_units' |
      awk '{ total += $2 } END { print total + 0 }')
    echo "fuzz_$target: no crash, leak or sanitizer report in $runs runs of $seconds s"
  else
    failed=1
    echo "fuzz_$target FAILED; inputs kept in $work/artifacts/:"
    ls "$work/artifacts"
    cat "$work"/fuzz-*.log "$work"/log.txt 2>/dev/null | grep -av 'Cannot normalize 0 vector' | tail -60
  fi
done
exit "$failed"
