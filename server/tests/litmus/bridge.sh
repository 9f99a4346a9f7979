# Sourced by the WebDAV client scripts: starts the server binary on temporary directories and socat
# bridging an ephemeral TCP port on 127.0.0.1 to its Unix socket, and stops both on exit.
# After `start_server_and_bridge SERVER_BINARY`: $work (temporary directory, removed on exit),
# $port (the bridge's port) and $server_log.

work="$(mktemp -d /tmp/zq-webdav-client-XXXXXX)"
server_pid=""
bridge_pid=""
server_log="$work/server.log"

stop_server_and_bridge() {
  if [ -n "$bridge_pid" ]; then
    kill "$bridge_pid" 2>/dev/null
    wait "$bridge_pid" 2>/dev/null
  fi
  if [ -n "$server_pid" ] && kill -0 "$server_pid" 2>/dev/null; then
    kill -INT "$server_pid" 2>/dev/null
    wait "$server_pid" 2>/dev/null
  fi
  rm -rf "$work"
}
trap stop_server_and_bridge EXIT

# Exit status 77 (a skip) when a tool the script needs is missing.
require_tools() {
  for tool in "$@"; do
    if ! command -v "$tool" >/dev/null 2>&1; then
      echo "SKIP: $tool is not installed (scripts/install-deps.sh installs it)"
      exit 77
    fi
  done
}

start_server_and_bridge() {
  local server_binary="$1"
  mkdir -p "$work/home"
  HOME="$work/home" ZELK_SOCKET_DIR="$work/sock" "$server_binary" --path "$work/base" 2>"$server_log" &
  server_pid=$!
  local socket="$work/sock/zelk_quarvel/rpc.sock"
  for _ in $(seq 1 400); do
    grep -q '^\[Server\] Listening on' "$server_log" && break
    kill -0 "$server_pid" 2>/dev/null || break
    sleep 0.05
  done
  if ! grep -q '^\[Server\] Listening on' "$server_log"; then
    echo "FAIL: the server did not start"
    cat "$server_log"
    exit 1
  fi
  # Port 0 lets the kernel pick a free port; socat names it in its "listening on" line.
  socat -d -d TCP-LISTEN:0,bind=127.0.0.1,reuseaddr,fork "UNIX-CONNECT:$socket" 2>"$work/socat.log" &
  bridge_pid=$!
  port=""
  for _ in $(seq 1 200); do
    port="$(sed -n 's/.*listening on .*127\.0\.0\.1:\([0-9]*\).*/\1/p' "$work/socat.log" | head -n 1)"
    [ -n "$port" ] && break
    kill -0 "$bridge_pid" 2>/dev/null || break
    sleep 0.05
  done
  if [ -z "$port" ]; then
    echo "FAIL: socat did not start"
    cat "$work/socat.log"
    exit 1
  fi
}
