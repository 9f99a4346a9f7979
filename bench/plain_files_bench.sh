#!/usr/bin/env bash
# Benchmarks the plain-file area over the Unix socket: GET and PUT of a 4 KiB file through the files
# API and through WebDAV, each with 1 and 8 keep-alive connections, against an optimised build of the
# server on temporary directories. Every PUT replaces the whole file through a temporary file and a
# rename. Prints requests/s, p50/p99 latency and errors per scenario.
#   BENCH_BUILD_DIR     build directory (default build-release)
#   ZQ_BUILD_LOCK       lock file serialising builds on a shared machine (default /tmp/zq-build.lock)
#   FILES_BENCH_SECONDS measured seconds per scenario (default 5)
set -euo pipefail
cd "$(dirname "$0")/.."

build_dir="${BENCH_BUILD_DIR:-build-release}"
lock="${ZQ_BUILD_LOCK:-/tmp/zq-build.lock}"
seconds="${FILES_BENCH_SECONDS:-5}"

if [ ! -f "$build_dir/build.ninja" ] || ! grep -q '^ZQ_BUILD_BENCH:BOOL=ON' "$build_dir/CMakeCache.txt"; then
  flock "$lock" cmake -S . -B "$build_dir" -G Ninja \
    -DCMAKE_BUILD_TYPE=Release -DZQ_BUILD_BENCH=ON -DZQ_BUILD_TESTS=OFF
fi
flock "$lock" cmake --build "$build_dir" -j 2 --target zelk_quarvel_server loadgen

work="$(mktemp -d /tmp/zq-plain-files-bench-XXXXXX)"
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
for _ in $(seq 1 400); do
  grep -q '^\[Server\] Listening on' "$work/server.log" && break
  kill -0 "$server_pid" 2>/dev/null || { cat "$work/server.log" >&2; exit 1; }
  sleep 0.05
done
grep -q '^\[Server\] Listening on' "$work/server.log" || { echo "server did not start" >&2; exit 1; }

# The files every scenario reads and replaces, in the share of the default repository "core".
share="$work/base/core/webdav"
mkdir -p "$share/bench"
head -c 4096 /dev/urandom >"$work/body.bin"
for name in read-api.bin read-dav.bin write-api.bin write-dav.bin; do cp "$work/body.bin" "$share/bench/$name"; done

echo "== plain files over the Unix socket, 4 KiB bodies ($(nproc) cores, ${seconds}s per scenario)"
status=0
run() {
  "$build_dir/tools/loadgen" --socket "$socket" --duration "$seconds" "$@" || status=1
}
for connections in 1 8; do
  run --connections "$connections" --label "files API GET" --path /api/files/core/bench/read-api.bin
  run --connections "$connections" --label "files API PUT" --method PUT --path /api/files/core/bench/write-api.bin \
    --body-file "$work/body.bin"
  run --connections "$connections" --label "WebDAV GET" --path /webdav/core/bench/read-dav.bin
  run --connections "$connections" --label "WebDAV PUT" --method PUT --path /webdav/core/bench/write-dav.bin \
    --body-file "$work/body.bin" --expect-status 204
done

# Every PUT went through a temporary file: none may be left, and the content must be whole.
leftovers="$(find "$share/bench" -name '.*' | wc -l)"
[ "$leftovers" -eq 0 ] || { echo "temporary files left behind: $leftovers" >&2; status=1; }
for name in write-api.bin write-dav.bin; do
  cmp -s "$work/body.bin" "$share/bench/$name" || { echo "$name does not hold the uploaded body" >&2; status=1; }
done

kill -INT "$server_pid"
wait "$server_pid" || { echo "server exited with status $?" >&2; status=1; }
server_pid=""
exit "$status"
