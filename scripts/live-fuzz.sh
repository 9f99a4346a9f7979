#!/usr/bin/env bash
# Random requests from three clients at once (one of files API and WebDAV requests, two of JSON-RPC
# calls; scripts/live_fuzz.py) against the real server built with AddressSanitizer + UBSan
# (build-asan), on a temporary base directory whose plain-file area holds links that lead out of it
# and links that lead back into it (loops).
# Fails when a request goes unanswered or gets a malformed answer, a method crashes, a sanitizer
# reports, the server does not stop on SIGINT, or the directory the links lead to changes.
#   LIVE_FUZZ_SECONDS  how long the clients run (default 120)
#   LIVE_FUZZ_SEED     seed of the first client, the others take the next ones (default: the time)
#   ZQ_BUILD_LOCK      lock file serialising builds on a shared machine (default /tmp/zq-build.lock)
# The work directory is kept when the run fails and removed when it passes.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

seconds="${LIVE_FUZZ_SECONDS:-120}"
seed="${LIVE_FUZZ_SEED:-$(date +%s)}"
lock="${ZQ_BUILD_LOCK:-/tmp/zq-build.lock}"
if [ ! -f build-asan/build.ninja ]; then
  flock "$lock" cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-g -O1" \
    -DZQ_SANITIZE=ON
fi
flock "$lock" cmake --build build-asan -j 2 --target zelk_quarvel_server
server_bin="$PWD/build-asan/server/zelk_quarvel_server"

work="$(mktemp -d /tmp/zq-live-fuzz.XXXXXX)"
mkdir -p "$work/home" "$work/base" "$work/junk" "$work/outside"
echo canary >"$work/outside/canary.txt"
# "repo.init" and "repo.open" take any path the caller names; run as root, the server runs as nobody
# here, so that the clients' paths cannot reach the system's files.
run_as=()
if [ "$(id -u)" = 0 ]; then
  chmod 755 "$work"
  chown -R nobody:nogroup "$work"
  run_as=(setpriv --reuid=nobody --regid=nogroup --clear-groups)
fi

# Run from the work directory's junk folder, where the relative paths the clients name end up.
cd "$work/junk"
HOME="$work/home" ZELK_SOCKET_DIR="$work/sock" ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  "${run_as[@]}" "$server_bin" --path "$work/base" >"$work/server.out" 2>"$work/server.log" </dev/null &
server_pid=$!
cd - >/dev/null
socket="$work/sock/zelk_quarvel/rpc.sock"
for _ in $(seq 1 300); do
  grep -q "Server ready" "$work/server.log" 2>/dev/null && break
  kill -0 "$server_pid" 2>/dev/null || break
  sleep 0.1
done
if ! grep -q "Server ready" "$work/server.log"; then
  echo "The server did not start; its log is $work/server.log"
  kill "$server_pid" 2>/dev/null || true
  exit 1
fi

share="$work/base/core/webdav"
mkdir -p "$share"
ln -s "$work/outside" "$share/link_out"
ln -s "$work/outside/canary.txt" "$share/link_file"
ln -s link_loop "$share/link_loop"
ln -s . "$share/link_self"
mkdir -p "$share/a"
ln -s .. "$share/a/link_up"
[ "$(id -u)" = 0 ] && chown -R -h nobody:nogroup "$share"
outside_state() { stat -c %Y "$work/outside"; ls -lA --time-style=+%s "$work/outside"; cat "$work/outside/canary.txt"; }
outside_before="$(outside_state)"

echo "live fuzz: ${seconds}s, seeds $seed-$((seed + 2)), work directory $work"
clients=()
python3 scripts/live_fuzz.py http "$socket" "$work" "$seconds" "$seed" >"$work/client-http.log" 2>&1 &
clients+=($!)
python3 scripts/live_fuzz.py rpc "$socket" "$work" "$seconds" "$((seed + 1))" >"$work/client-rpc1.log" 2>&1 &
clients+=($!)
python3 scripts/live_fuzz.py rpc "$socket" "$work" "$seconds" "$((seed + 2))" >"$work/client-rpc2.log" 2>&1 &
clients+=($!)
failed=()
for i in "${!clients[@]}"; do
  wait "${clients[$i]}" || failed+=("client $i")
done
for log in "$work"/client-*.log; do
  grep -v "^slow " "$log" | tail -n 20
done

kill -INT "$server_pid" 2>/dev/null || failed+=("server gone before SIGINT")
# A sync still waiting for an unreachable peer may hold the stop up to its timeout.
for _ in $(seq 1 900); do
  kill -0 "$server_pid" 2>/dev/null || break
  sleep 0.1
done
if kill -0 "$server_pid" 2>/dev/null; then
  failed+=("server still running 90 s after SIGINT")
  kill -KILL "$server_pid"
fi
wait "$server_pid" || failed+=("server exit status $?")
if grep -a -q -E "ERROR: (Address|Leak)Sanitizer|runtime error:|PANIC" "$work/server.log"; then
  failed+=("sanitizer or crash report in $work/server.log")
fi
if [ "$outside_before" != "$(outside_state)" ]; then
  failed+=("the directory outside the area changed")
fi

if [ "${#failed[@]}" -ne 0 ]; then
  printf 'live fuzz FAILED: %s\n' "${failed[@]}"
  echo "logs in $work"
  exit 1
fi
rm -rf "$work"
echo "live fuzz: no finding in ${seconds}s."
