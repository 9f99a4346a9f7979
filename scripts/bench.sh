#!/usr/bin/env bash
# Builds the benchmarks in an optimised build directory and runs every *_bench executable found there.
#   BENCH_BUILD_DIR  build directory (default build-release)
#   BENCH_ARGS       extra Google Benchmark flags (default: 5 repetitions, aggregates only)
#   ZQ_BUILD_LOCK    lock file serialising builds on a shared machine (default /tmp/zq-build.lock)
set -euo pipefail
cd "$(dirname "$0")/.."

build_dir="${BENCH_BUILD_DIR:-build-release}"
lock="${ZQ_BUILD_LOCK:-/tmp/zq-build.lock}"
read -r -a bench_args <<< "${BENCH_ARGS:---benchmark_repetitions=5 --benchmark_report_aggregates_only=true}"

if [ ! -f "$build_dir/build.ninja" ]; then
  flock "$lock" cmake -S . -B "$build_dir" -G Ninja \
    -DCMAKE_BUILD_TYPE=Release -DZQ_BUILD_BENCH=ON -DZQ_BUILD_TESTS=OFF
fi
# Every benchmark target is named *_bench; build just those.
mapfile -t targets < <(cmake --build "$build_dir" --target help | sed -n 's/^\([A-Za-z0-9_]*_bench\):.*/\1/p' | sort -u)
if [ "${#targets[@]}" -eq 0 ]; then
  echo "No benchmark targets found in $build_dir" >&2
  exit 1
fi
flock "$lock" cmake --build "$build_dir" -j 2 --target "${targets[@]}"

for bench in "$build_dir"/bench/*_bench; do
  [ -x "$bench" ] || continue
  echo "== $(basename "$bench")"
  "$bench" "${bench_args[@]}"
done
