#!/usr/bin/env bash
# Benchmarks the HTTP front end over its Unix socket: "system.ping" through JSON-RPC and GET /health,
# each with 1 and 8 keep-alive connections, against an optimised build of the server running on
# temporary directories. Prints requests/s, p50/p99 latency and errors per scenario.
#   BENCH_BUILD_DIR     build directory (default build-release)
#   ZQ_BUILD_LOCK       lock file serialising builds on a shared machine (default /tmp/zq-build.lock)
#   HTTP_BENCH_SECONDS  measured seconds per scenario (default 5)
set -euo pipefail
cd "$(dirname "$0")/.."

build_dir="${BENCH_BUILD_DIR:-build-release}"
lock="${ZQ_BUILD_LOCK:-/tmp/zq-build.lock}"
seconds="${HTTP_BENCH_SECONDS:-5}"

if [ ! -f "$build_dir/build.ninja" ] || ! grep -q '^ZQ_BUILD_BENCH:BOOL=ON' "$build_dir/CMakeCache.txt"; then
  flock "$lock" cmake -S . -B "$build_dir" -G Ninja \
    -DCMAKE_BUILD_TYPE=Release -DZQ_BUILD_BENCH=ON -DZQ_BUILD_TESTS=OFF
fi
flock "$lock" cmake --build "$build_dir" -j 2 --target zelk_quarvel_server loadgen

work="$(mktemp -d /tmp/zq-http-bench-XXXXXX)"
server_pid=""
cleanup() {
  if [ -n "$server_pid" ] && kill -0 "$server_pid" 2>/dev/null; then
    kill -INT "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/home"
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

echo "== HTTP over the Unix socket ($(nproc) cores, ${seconds}s per scenario)"
status=0
for connections in 1 8; do
  "$build_dir/tools/loadgen" --socket "$socket" --ping --connections "$connections" \
    --duration "$seconds" --label "system.ping" || status=1
  "$build_dir/tools/loadgen" --socket "$socket" --health --connections "$connections" \
    --duration "$seconds" --label "GET /health" || status=1
done

kill -INT "$server_pid"
wait "$server_pid" || { echo "server exited with status $?" >&2; status=1; }
server_pid=""
exit "$status"
