#!/usr/bin/env bash
# A real WebDAV client session against the server binary: cadaver, scripted through its standard
# input over a socat bridge, creates a collection, uploads a file, lists, moves, downloads, deletes
# and removes the collection; then the share must be as it was and the download must equal the upload.
#
#   cadaver_session.sh SERVER_BINARY
#
# Exit status: 0 pass, 1 fail, 77 cadaver or socat not installed (a skip).
set -uo pipefail

server_binary="${1:?usage: cadaver_session.sh SERVER_BINARY}"
source "$(dirname "$0")/bridge.sh"
require_tools cadaver socat
start_server_and_bridge "$server_binary"

printf 'first line\nsecond line, with unicode \xc3\xa9\n' >"$work/upload.txt"
commands=(
  "mkcol docs"
  "put $work/upload.txt docs/one.txt"
  "ls docs"
  "move docs/one.txt docs/two.txt"
  "ls docs"
  "get docs/two.txt $work/download.txt"
  "delete docs/two.txt"
  "ls docs"
  "rmcol docs"
  "ls"
  "quit"
)
# cadaver reads its commands from standard input when it is not a terminal.
printf '%s\n' "${commands[@]}" | (cd "$work" && timeout 60 cadaver "http://127.0.0.1:$port/webdav/core/") \
  >"$work/session.txt" 2>&1
cat "$work/session.txt"

status=0
expect() {
  if ! grep -qF -- "$1" "$work/session.txt"; then
    echo "FAIL: the session does not show: $1"
    status=1
  fi
}
expect "Creating \`docs': succeeded."
expect "Uploading $work/upload.txt to \`/webdav/core/docs/one.txt':"
expect "Moving \`/webdav/core/docs/one.txt' to \`/webdav/core/docs/two.txt':  succeeded."
expect "Deleting \`docs/two.txt': succeeded."
expect "Listing collection \`/webdav/core/docs/': collection is empty."
expect "Deleting collection \`docs': succeeded."
if [ "$(grep -cE '^ +one\.txt +40 ' "$work/session.txt")" -ne 1 ] ||
  [ "$(grep -cE '^ +two\.txt +40 ' "$work/session.txt")" -ne 1 ]; then
  echo "FAIL: each listing should show the file under its name of the moment"
  status=1
fi
if ! cmp -s "$work/upload.txt" "$work/download.txt"; then
  echo "FAIL: the downloaded file differs from the uploaded one"
  status=1
fi
if [ -e "$work/base/core/webdav/docs" ]; then
  echo "FAIL: the collection is still in the share"
  status=1
fi
[ "$status" -eq 0 ] && echo "PASS: cadaver session"
exit "$status"
