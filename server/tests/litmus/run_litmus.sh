#!/usr/bin/env bash
# Runs the WebDAV conformance suite litmus against the server binary: the server on temporary
# directories, socat bridging an ephemeral TCP port on 127.0.0.1 to its Unix socket, litmus against
# http://127.0.0.1:PORT/webdav/core/.
#
#   run_litmus.sh SERVER_BINARY
#
# The basic, copymove, props and http suites must pass completely. In the locks suite only the tests
# that expect a lock to be enforced against another client may fail (this server grants locks but
# never enforces them). Prints each suite's summary and the failed tests.
# Exit status: 0 pass, 1 fail, 77 litmus or socat not installed (a skip).
set -uo pipefail

server_binary="${1:?usage: run_litmus.sh SERVER_BINARY}"
source "$(dirname "$0")/bridge.sh"
require_tools litmus socat

# Locks tests whose whole point is that a lock held by one client refuses another client's request.
enforcement_tests=(notowner_modify notowner_lock cond_put_corrupt_token)
# "copy" copies the locked file after notowner_modify's DELETE, which is expected to be refused,
# has removed it here; it may fail only with that 404.
knock_on_test="copy"
knock_on_reason="404 Not Found"

start_server_and_bridge "$server_binary"
url="http://127.0.0.1:$port/webdav/core/"
status=0
for suite in basic copymove props http locks; do
  out="$work/$suite.out"
  # litmus writes its debug logs to the working directory; a suite stops itself when done.
  (cd "$work" && TESTS="$suite" timeout 300 litmus --keep-going "$url" >"$out" 2>&1)
  summary="$(grep -E '^<- summary for' "$out" | tail -n 1)"
  echo "$suite: ${summary:-no summary}"
  # Progress lines are redrawn with carriage returns, and a warning can push a test's verdict onto a
  # line of its own: the verdict belongs to the test numbered last.
  mapfile -t failed < <(tr '\r' '\n' <"$out" | awk '
    match($0, /^ *[0-9]+\. [a-z0-9_]+/) { split(substr($0, RSTART, RLENGTH), p, ". "); name = p[2] }
    pending != "" { print pending " " $0; pending = ""; next }
    / FAIL/ {
      verdict = name " " substr($0, index($0, "FAIL"))
      # A reason that goes on to the next line has not closed its parenthesis yet.
      if (verdict ~ /\($/ || verdict ~ /:$/) pending = verdict; else print verdict
    }')
  [ -z "$summary" ] && status=1
  for line in "${failed[@]}"; do
    test_name="${line%% *}"
    allowed=no
    if [ "$suite" = locks ]; then
      for name in "${enforcement_tests[@]}"; do [ "$name" = "$test_name" ] && allowed=yes; done
      [ "$test_name" = "$knock_on_test" ] && [[ "$line" == *"$knock_on_reason"* ]] && allowed=yes
    fi
    if [ "$allowed" = yes ]; then
      echo "  failed (allowed, needs an enforced lock): $line"
    else
      echo "  FAILED: $line"
      status=1
    fi
  done
done
if [ "$status" -ne 0 ]; then
  echo "--- server log (tail)"
  tail -n 40 "$server_log"
fi
exit "$status"
