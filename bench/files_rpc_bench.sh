#!/usr/bin/env bash
# Benchmarks the JSON-RPC file methods over the Unix socket on a repository whose trunk holds 1000
# files of 1 KiB (20 directories of 50): repo.writeFile round trips (each one a check-in), and
# repo.readFile and repo.listFiles, with 1 and 4 keep-alive connections, against an optimised build of
# the server on temporary directories. Prints requests/s, p50/p99 latency and errors per scenario; a
# JSON-RPC error answer (logged by the server) fails the run.
#   BENCH_BUILD_DIR      build directory (default build-release)
#   ZQ_BUILD_LOCK        lock file serialising builds on a shared machine (default /tmp/zq-build.lock)
#   FILES_BENCH_SECONDS  measured seconds per read scenario (default 5)
#   FILES_BENCH_WRITES   writes per write scenario (default 300)
#   FILES_BENCH_FILES    files in the repository (default 1000)
set -euo pipefail
cd "$(dirname "$0")/.."

build_dir="${BENCH_BUILD_DIR:-build-release}"
lock="${ZQ_BUILD_LOCK:-/tmp/zq-build.lock}"
seconds="${FILES_BENCH_SECONDS:-5}"
writes="${FILES_BENCH_WRITES:-300}"
files="${FILES_BENCH_FILES:-1000}"

if [ ! -f "$build_dir/build.ninja" ] || ! grep -q '^ZQ_BUILD_BENCH:BOOL=ON' "$build_dir/CMakeCache.txt"; then
  flock "$lock" cmake -S . -B "$build_dir" -G Ninja \
    -DCMAKE_BUILD_TYPE=Release -DZQ_BUILD_BENCH=ON -DZQ_BUILD_TESTS=OFF
fi
flock "$lock" cmake --build "$build_dir" -j 2 --target zelk_quarvel_server loadgen make_files_repo

work="$(mktemp -d /tmp/zq-files-bench-XXXXXX)"
server_pid=""
cleanup() {
  if [ -n "$server_pid" ] && kill -0 "$server_pid" 2>/dev/null; then
    kill -INT "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# The repository is made before the server starts, which then finds it under the base directory.
mkdir -p "$work/home" "$work/base/bench"
"$build_dir/bench/make_files_repo" "$work/base/bench/db.quarvel" "$files" 1024 50 >/dev/null

HOME="$work/home" ZELK_SOCKET_DIR="$work/sock" \
  "$build_dir/server/zelk_quarvel_server" --path "$work/base" 2>"$work/server.log" &
server_pid=$!
socket="$work/sock/zelk_quarvel/rpc.sock"

# Wait for the listening line, at most 20 s.
for _ in $(seq 1 400); do
  grep -q '^\[Server\] Listening on' "$work/server.log" && break
  kill -0 "$server_pid" 2>/dev/null || { cat "$work/server.log" >&2; exit 1; }
  sleep 0.05
done
grep -q '^\[Server\] Listening on' "$work/server.log" || { echo "server did not start" >&2; exit 1; }

rpc() { printf '{"jsonrpc":"2.0","method":"%s","params":%s,"id":1}' "$1" "$2"; }
# 1 KiB of new text for the written file: every write replaces dir07/file010.txt.
content="$(printf 'written by the benchmark %.0s' $(seq 1 41) | head -c 1024)"

list_body="$(rpc repo.listFiles '{"repo":"bench","branch":"trunk","directory":"dir07"}')"
list_root_body="$(rpc repo.listFiles '{"repo":"bench","branch":"trunk"}')"
read_body="$(rpc repo.readFile '{"repo":"bench","branch":"trunk","path":"dir07/file010.txt"}')"
write_body="$(rpc repo.writeFile "{\"repo\":\"bench\",\"branch\":\"trunk\",\"path\":\"dir07/file010.txt\",\"content\":\"$content\"}")"

echo "== JSON-RPC file methods on $files files of 1 KiB ($(nproc) cores)"
status=0
# Runs one loadgen scenario, then fails the run if the server answered any call with an error.
scenario() {
  "$build_dir/tools/loadgen" --socket "$socket" --method POST --path /rpc "$@" || status=1
  if grep -q '^\[RPC\] ' "$work/server.log"; then
    grep '^\[RPC\] ' "$work/server.log" | head -3 >&2
    status=1
  fi
}
for connections in 1 4; do
  scenario --body "$write_body" --connections "$connections" --requests "$writes" \
    --label "repo.writeFile"
  scenario --body "$read_body" --connections "$connections" --duration "$seconds" \
    --label "repo.readFile (1 KiB)"
  scenario --body "$list_body" --connections "$connections" --duration "$seconds" \
    --label "repo.listFiles (50 files)"
  scenario --body "$list_root_body" --connections "$connections" --duration "$seconds" \
    --label "repo.listFiles (root)"
done

kill -INT "$server_pid"
wait "$server_pid" || { echo "server exited with status $?" >&2; status=1; }
server_pid=""
exit "$status"
