#!/usr/bin/env bash
# Builds the libFuzzer targets with clang in their own build directory and runs each one for a bounded
# time on a fresh copy of its seed corpus (fuzz/corpus/<name> for target <name>_fuzz).
#   FUZZ_SECONDS    time per target in seconds (default 60)
#   FUZZ_BUILD_DIR  build directory (default build-fuzz)
#   ZQ_BUILD_LOCK   lock file serialising builds on a shared machine (default /tmp/zq-build.lock)
# Crash reproducers are written to fuzz-corpus-run/<target>-crashes/. Exits non-zero if a target failed.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh --fuzz

seconds="${FUZZ_SECONDS:-60}"
build_dir="${FUZZ_BUILD_DIR:-build-fuzz}"
lock="${ZQ_BUILD_LOCK:-/tmp/zq-build.lock}"
run_dir="fuzz-corpus-run"
targets=(delta_fuzz blob_fuzz manifest_fuzz sync_message_fuzz jsonrpc_fuzz dav_fuzz json_fuzz)

if [ ! -f "$build_dir/build.ninja" ]; then
  CC=clang CXX=clang++ flock "$lock" cmake -S . -B "$build_dir" -G Ninja \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZQ_BUILD_FUZZ=ON -DZQ_BUILD_TESTS=OFF
fi
flock "$lock" cmake --build "$build_dir" -j 2 --target "${targets[@]}"

failed=()
for target in "${targets[@]}"; do
  name="${target%_fuzz}"
  corpus="$run_dir/$name"
  crashes="$run_dir/$target-crashes"
  rm -rf "$corpus"
  mkdir -p "$corpus" "$crashes"
  cp fuzz/corpus/"$name"/* "$corpus"/
  echo "== $target: ${seconds}s on $corpus"
  if ! "$build_dir/fuzz/$target" -max_total_time="$seconds" -print_final_stats=1 \
      -artifact_prefix="$crashes/" "$corpus"; then
    failed+=("$target")
  fi
done

if [ "${#failed[@]}" -ne 0 ]; then
  echo "Fuzz targets that failed: ${failed[*]} (reproducers in $run_dir/)"
  exit 1
fi
echo "All fuzz targets ran ${seconds}s without a finding."
