#!/usr/bin/env bash
# `make bench`: builds an optimised server and its benchmark tools, runs every scenario side by side
# with the program a user would otherwise use for the same job, and prints one table: scenario, our
# figure, the alternative's figure, their ratio, the target and whether it was met. The machine is
# shared and noisy, so the two figures of a row are always measured in the same run, one right after
# the other, and the ratio is the figure that counts.
#
# Alternatives: the `fossil` command for commits and clone (timed as a black box, same files), and
# nginx (from nginx-extras: static files and WebDAV) on a Unix socket for the HTTP read and write
# paths. Both are installed from Debian packages when missing and we run as root; otherwise their
# rows say that they were skipped.
#
#   BENCH_BUILD_DIR   build directory (default build-release)
#   BENCH_SECONDS     measured seconds per round of a throughput scenario (default 1.5)
#   BENCH_PAIR_ROUNDS alternating rounds per side of a read-path point (default 8)
#   BENCH_HTTP_ROUNDS alternating rounds per side of a files API or WebDAV row (default 16)
#   BENCH_ROUNDS      alternating rounds per side of the commits and small-artifact syncs (default 5)
#   BENCH_SYNC_ROUNDS rounds of the 50 x 1 MiB sessions and the raw stream (default 9)
#   BENCH_WRITES      one-file writes per side and round (default 40)
#   BENCH_MICRO       1 to also run the Google Benchmark micro benchmarks into the log (default 1)
#   BENCH_NO_INSTALL  1 to never install the alternatives
#   BENCH_NO_BUILD    1 to use the binaries already in the build directory
#   BENCH_KEEP        1 to keep the scratch directory (its path is printed)
#   BENCH_PLOT_DIR    where the read-path data and plot go (default docs)
#   ZQ_BUILD_LOCK     lock file serialising builds on a shared machine (default /tmp/zq-build.lock)
set -euo pipefail
cd "$(dirname "$0")/.."
repo_root="$PWD"

build_dir="${BENCH_BUILD_DIR:-build-release}"
lock="${ZQ_BUILD_LOCK:-/tmp/zq-build.lock}"
seconds="${BENCH_SECONDS:-1.5}"
pair_rounds="${BENCH_PAIR_ROUNDS:-8}"
http_rounds="${BENCH_HTTP_ROUNDS:-16}"
rounds="${BENCH_ROUNDS:-5}"
sync_rounds="${BENCH_SYNC_ROUNDS:-9}"
writes="${BENCH_WRITES:-40}"
micro="${BENCH_MICRO:-1}"
plot_dir="${BENCH_PLOT_DIR:-docs}"

# ---------------------------------------------------------------------------------------------- build
if [ ! -f "$build_dir/build.ninja" ] || ! grep -q '^ZQ_BUILD_BENCH:BOOL=ON' "$build_dir/CMakeCache.txt"; then
  flock "$lock" cmake -S . -B "$build_dir" -G Ninja \
    -DCMAKE_BUILD_TYPE=Release -DZQ_BUILD_BENCH=ON -DZQ_BUILD_TESTS=OFF
fi
targets=(zelk_quarvel_server loadgen make_bench_data)
if [ "$micro" = 1 ]; then targets+=(codec_bench repo_bench sync_bench); fi
if [ "${BENCH_NO_BUILD:-0}" != 1 ]; then flock "$lock" cmake --build "$build_dir" -j 2 --target "${targets[@]}"; fi
server_bin="$repo_root/$build_dir/server/zelk_quarvel_server"
loadgen="$repo_root/$build_dir/tools/loadgen"
make_data="$repo_root/$build_dir/bench/make_bench_data"

# ------------------------------------------------------------------------------------- alternatives
if [ "${BENCH_NO_INSTALL:-0}" != 1 ] && [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null; then
  missing=()
  command -v fossil >/dev/null || missing+=(fossil)
  [ -x /usr/sbin/nginx ] || missing+=(nginx-extras)
  command -v gnuplot >/dev/null || missing+=(gnuplot-nox)
  if [ "${#missing[@]}" -gt 0 ]; then
    echo "Installing ${missing[*]} from Debian packages ..." >&2
    DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}" >/dev/null ||
      echo "Could not install ${missing[*]}; their comparisons are skipped" >&2
  fi
fi
have_fossil=0; command -v fossil >/dev/null && have_fossil=1
nginx_bin=""; [ -x /usr/sbin/nginx ] && nginx_bin=/usr/sbin/nginx
if [ -n "$nginx_bin" ] && ! "$nginx_bin" -V 2>&1 | grep -q http_dav_module; then nginx_bin=""; fi

# ------------------------------------------------------------------------------------ scratch space
work="$(mktemp -d /tmp/zq-bench-XXXXXX)"
log="$work/bench.log"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do
    if kill -0 "$pid" 2>/dev/null; then
      kill -INT "$pid" 2>/dev/null || true
      wait "$pid" 2>/dev/null || true
    fi
  done
  if [ "${BENCH_KEEP:-0}" = 1 ]; then echo "scratch directory kept: $work" >&2; else rm -rf "$work"; fi
}
trap cleanup EXIT

rows="$work/rows.tsv"
: >"$rows"
# row SCENARIO OURS ALTERNATIVE RATIO TARGET VERDICT
row() { printf '%s\t%s\t%s\t%s\t%s\t%s\n' "$@" >>"$rows"; }
note() { echo "-- $*" | tee -a "$log" >&2; }

# Field of a loadgen line: req/s, p50, p99 (microseconds), errors.
lg_field() { sed -n "s|.* $2=\([0-9.]*\).*|\1|p" <<<"$1"; }
run_loadgen() {
  local out
  out="$("$loadgen" "$@" 2>&1)" || true
  echo "$out" >>"$log"
  echo "$out"
}
# Throughput of two sides measured in turns (ours, theirs, ours, ...), `pair_rounds` of `seconds`
# each: prints the median requests/s of each side and the highest error count of ours. On a shared
# machine a burst of somebody else's work then spoils a round or two of each side, not a whole figure;
# the file system's speed here can halve or double from one 3 s stretch to the next, so many short
# turns follow it more evenly than a few long ones.
# pair_loadgen OUR_SOCKET "OUR ARGS" ALT_SOCKET "ALT ARGS" (ALT_SOCKET empty: ours only).
pair_loadgen() {
  local ours_socket="$1" ours_args="$2" alt_socket="$3" alt_args="$4" i out errors=0 e
  local ours_list="" alt_list=""
  for i in $(seq 1 "$pair_rounds"); do
    # shellcheck disable=SC2086
    out="$(eval run_loadgen --socket "$ours_socket" $ours_args --duration "$seconds")"
    ours_list+="$(lg_field "$out" req/s)"$'\n'
    e="$(lg_field "$out" errors)"
    if [ -z "$e" ] || [ "$e" -gt "$errors" ] 2>/dev/null; then errors="${e:-1}"; fi
    if [ -n "$alt_socket" ]; then
      out="$(eval run_loadgen --socket "$alt_socket" $alt_args --duration "$seconds")"
      alt_list+="$(lg_field "$out" req/s)"$'\n'
    fi
  done
  local ours alt="-"
  # Whole requests/s: with an even number of rounds the median lies between two of them.
  ours="$(grep -v '^$' <<<"$ours_list" | median | awk '{ printf "%.0f", $1 }')"
  [ -n "$alt_socket" ] && alt="$(grep -v '^$' <<<"$alt_list" | median | awk '{ printf "%.0f", $1 }')"
  echo "${ours:-0} ${alt:--} $errors"
}
# awk arithmetic on decimal texts.
calc() { awk "BEGIN { printf \"%.${2:-2}f\", $1 }"; }
# A ratio cut (not rounded) to the digits shown, so that a row shown at its line has reached it:
# 0.996 is shown as 0.99 and misses ">= 1.0" as the verdict says.
ratio() { awk "BEGIN { printf \"%.${2:-2}f\", int(($1) * 10^${2:-2} + 1e-9) / 10^${2:-2} }"; }
# "met" or "MISSED" for a comparison written in awk syntax.
verdict() { if awk "BEGIN { exit !($1) }"; then echo met; else echo MISSED; fi; }
now_ns() { date +%s%N; }
median() { sort -g | awk '{ v[NR] = $1 } END { if (NR) print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) }'; }
rss_kib() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status"; }
hwm_kib() { awk '/^VmHWM:/ { print $2 }' "/proc/$1/status"; }

# ------------------------------------------------------------------------------------------ fixtures
tree_files=1000
tree_bytes=2048
per_dir=50
first_rounds="$rounds"
note "writing fixtures in $work"
mkdir -p "$work/home" "$work/base" "$work/tree" "$work/static" "$work/dav"
"$make_data" tree "$work/tree" $tree_files $tree_bytes $per_dir
"$make_data" tree "$work/static" $tree_files $tree_bytes $per_dir
mkdir -p "$work/base/bench/webdav" "$work/base/history" "$work/base/merge"
"$make_data" files-repo "$work/base/bench/db.quarvel" $tree_files $tree_bytes $per_dir
# One copy of the tree per round of one-file changes: every round starts from the same history.
for i in $(seq 1 "$rounds"); do
  mkdir -p "$work/base/write$i"
  cp "$work/base/bench/db.quarvel" "$work/base/write$i/db.quarvel"
done
"$make_data" history-repo "$work/base/history/db.quarvel" 10000
"$make_data" merge-repo "$work/base/merge/db.quarvel" 1000 $tree_bytes $per_dir 10
for i in $(seq 1 $first_rounds); do
  mkdir -p "$work/base/first$i"
  "$make_data" history-repo "$work/base/first$i/db.quarvel" 0
  "$make_data" commit-body "$work/commit$i.json" "first$i" $tree_files $tree_bytes $per_dir
done
for n in 1 2; do head -c 2048 "$work/tree/dir00/file00$n.txt"; done >"$work/get4k.bin"
cp "$work/get4k.bin" "$work/base/bench/webdav/get4k.bin"
cp "$work/get4k.bin" "$work/static/get4k.bin"
cp "$work/get4k.bin" "$work/dav/get4k.bin"
cp "$work/get4k.bin" "$work/put4k.bin"

read_path="dir07/file010.txt"
rpc_body() { printf '{"jsonrpc":"2.0","method":"%s","params":%s,"id":1}' "$1" "$2"; }
read_body="$(rpc_body repo.readFile "{\"repo\":\"bench\",\"branch\":\"trunk\",\"path\":\"$read_path\"}")"
changed_text="$(head -c 2000 "$work/tree/dir07/file011.txt" | sed ':a;N;$!ba;s/\n/\\n/g')"
# Each write changes the file, as each of fossil's commits below does: the same 2000 bytes and a
# numbered last line (loadgen puts the request's number in place of {n}).
write_body() {  # REPOSITORY
  rpc_body repo.writeFile "{\"repo\":\"$1\",\"branch\":\"trunk\",\"path\":\"$read_path\",\"content\":\"${changed_text}change {n}\\n\"}"
}
commits_body="$(rpc_body repo.getCommits '{"repo":"history","branch":"trunk","limit":100}')"
merge_body="$(rpc_body repo.merge '{"repo":"merge","from":"feature","into":"trunk","dry_run":true}')"

# ------------------------------------------------------------------------------------------ servers
HOME="$work/home" ZELK_SOCKET_DIR="$work/sock" "$server_bin" --path "$work/base" 2>"$work/server.log" &
server_pid=$!
pids+=("$server_pid")
socket="$work/sock/zelk_quarvel/rpc.sock"
for _ in $(seq 1 600); do
  grep -q '^\[Server\] Listening on' "$work/server.log" && break
  kill -0 "$server_pid" 2>/dev/null || { cat "$work/server.log" >&2; exit 1; }
  sleep 0.05
done
grep -q '^\[Server\] Listening on' "$work/server.log" || { echo "server did not start" >&2; exit 1; }

nginx_socket="$work/nginx/nginx.sock"
if [ -n "$nginx_bin" ]; then
  mkdir -p "$work/nginx/tmp"
  # As many workers as the server has threads; access log on, as the server logs every request too.
  cat >"$work/nginx/nginx.conf" <<EOF
worker_processes $(nproc);
user root;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 1024; }
http {
  access_log $work/nginx/access.log;
  client_body_temp_path $work/nginx/tmp;
  client_max_body_size 64m;
  sendfile on;
  server {
    listen unix:$nginx_socket;
    location / { root $work/static; }
    location /dav/ {
      alias $work/dav/;
      dav_methods PUT DELETE MKCOL COPY MOVE;
      create_full_put_path on;
    }
  }
}
EOF
  "$nginx_bin" -p "$work/nginx" -c "$work/nginx/nginx.conf" -g 'daemon off;' 2>>"$work/nginx/error.log" &
  nginx_pid=$!
  pids+=("$nginx_pid")
  for _ in $(seq 1 200); do [ -S "$nginx_socket" ] && break; sleep 0.05; done
  [ -S "$nginx_socket" ] || { note "nginx did not start; its comparisons are skipped"; nginx_bin=""; }
fi

sleep 1
idle_rss="$(rss_kib "$server_pid")"

# -------------------------------------------------------------------------------- the first commits
# $first_rounds alternating rounds (fossil's commit of the tree in a fresh checkout, then our
# repo.commit of the same tree into a fresh repository); each side's figure is the median of its
# rounds. fossil's first checkout stays for the one-file changes below.
fossil_first_ms=""
fossil_write_ms=""
if [ "$have_fossil" = 1 ]; then export USER=bench; fi
note "first commit of $tree_files files: $first_rounds alternating rounds (fossil commit, then repo.commit)"
: >"$work/ours_first.us"
for i in $(seq 1 $first_rounds); do
  if [ "$have_fossil" = 1 ]; then
    (
      cd "$work"
      HOME="$work/home" fossil init --admin-user bench "f$i.fossil" >/dev/null
      mkdir "fco$i" && cd "fco$i"
      HOME="$work/home" fossil open "../f$i.fossil" >/dev/null
      cp -r "$work/tree/." .
      HOME="$work/home" fossil add . >/dev/null
      start=$(now_ns)
      HOME="$work/home" fossil commit -m first --no-warnings >/dev/null
      echo $(( ($(now_ns) - start) / 1000 ))
    ) >>"$work/fossil_first.us"
  fi
  out="$(run_loadgen --socket "$socket" --method POST --path /rpc --body-file "$work/commit$i.json" \
    --requests 1 --connections 1 --label repo.commit)"
  lg_field "$out" p50 >>"$work/ours_first.us"
done
if [ "$have_fossil" = 1 ]; then
  fossil_first_ms="$(median <"$work/fossil_first.us" | awk '{ printf "%.1f", $1 / 1000 }')"
fi
ours_first_ms="$(median <"$work/ours_first.us" | awk '{ printf "%.1f", $1 / 1000 }')"
note "first commit rounds (ms): ours $(awk '{ printf "%.1f ", $1 / 1000 }' "$work/ours_first.us")fossil $(
  [ -f "$work/fossil_first.us" ] && awk '{ printf "%.1f ", $1 / 1000 }' "$work/fossil_first.us")"

# ------------------------------------------------------------------------------ the one-file changes
# $rounds alternating rounds of $writes changes each side (fossil's commits in the checkout of its
# first commit above, then our repo.writeFile calls, each round on its own copy of the tree so that
# every round starts from the same history); each side's figure is the median of its round means:
# one round of ours lasts well under a second, so a burst of somebody else's work can spoil it.
note "one-file changes: $rounds alternating rounds of $writes (fossil commit, then repo.writeFile)"
: >"$work/fossil_write.ms"
: >"$work/ours_write.ms"
fossil_n=0
for round in $(seq 1 "$rounds"); do
  if [ "$have_fossil" = 1 ]; then
    (
      cd "$work/fco1"
      for n in $(seq $((fossil_n + 1)) $((fossil_n + writes))); do
        head -c 2000 "$work/tree/dir07/file011.txt" >"$read_path"
        echo "change $n" >>"$read_path"
        # fossil spots changes by size and modification time; keep the time moving so none is missed.
        touch -d "@$(( $(date +%s) + n ))" "$read_path"
        start=$(now_ns)
        HOME="$work/home" fossil commit -m "Write $read_path" --no-warnings >/dev/null
        echo $(( ($(now_ns) - start) / 1000 ))
      done
    ) >"$work/fossil_write$round.us"
    fossil_n=$((fossil_n + writes))
    awk '{ s += $1 } END { printf "%.2f\n", s / NR / 1000 }' "$work/fossil_write$round.us" >>"$work/fossil_write.ms"
  fi
  out="$(run_loadgen --socket "$socket" --method POST --path /rpc --body "$(write_body "write$round")" --number-bodies \
    --requests "$writes" --connections 1 --label repo.writeFile)"
  calc "1000 / $(lg_field "$out" req/s)" >>"$work/ours_write.ms"
  echo >>"$work/ours_write.ms"
done
note "one-file change rounds (ms): ours $(grep -v '^$' "$work/ours_write.ms" | tr '\n' ' ')fossil $(tr '\n' ' ' <"$work/fossil_write.ms")"
ours_write_ms="$(grep -v '^$' "$work/ours_write.ms" | median)"
fossil_write_ms="$(grep -v '^$' "$work/fossil_write.ms" | median)"

if [ -n "$fossil_write_ms" ]; then
  r="$(ratio "$fossil_write_ms / $ours_write_ms" 1)"
  row "one-file change on 1000 x 2 KiB (repo.writeFile vs fossil commit)" "$ours_write_ms ms" \
    "$fossil_write_ms ms" "${r}x faster" ">= 10x" "$(verdict "$r >= 10")"
  r="$(ratio "$(median <"$work/fossil_first.us") / $(median <"$work/ours_first.us")" 1)"
  row "first commit of 1000 x 2 KiB (repo.commit vs fossil commit)" "$ours_first_ms ms" \
    "$fossil_first_ms ms" "${r}x faster" ">= 5x" "$(verdict "$r >= 5")"
else
  row "one-file change on 1000 x 2 KiB (repo.writeFile)" "$ours_write_ms ms" "skipped: no fossil" "-" ">= 10x" "-"
  row "first commit of 1000 x 2 KiB (repo.commit)" "$ours_first_ms ms" "skipped: no fossil" "-" ">= 5x" "-"
fi

# ------------------------------------------------------------------------------------ the read path
# repo.readFile of a 2 KiB file against nginx serving the same bytes, at several connection counts;
# the figures also feed the plot.
note "read path: repo.readFile vs nginx static GET, $pair_rounds alternating rounds of ${seconds}s per point"
plot_data="$work/read_path.dat"
echo "# connections ours_req_s nginx_req_s" >"$plot_data"
ours_hwm_load=0
for connections in 1 2 4 8 16; do
  alt_socket=""; [ -n "$nginx_bin" ] && alt_socket="$nginx_socket"
  read -r ours alt _ < <(pair_loadgen "$socket" \
    "--method POST --path /rpc --body \"\$read_body\" --connections $connections --label repo.readFile" \
    "$alt_socket" "--path /$read_path --connections $connections --label 'nginx GET 2 KiB'")
  [ "$connections" = 8 ] && ours_rss_load="$(rss_kib "$server_pid")"
  echo "$connections $ours $alt" >>"$plot_data"
  if [ "$connections" = 8 ]; then
    if [ "$alt" != "-" ]; then
      r="$(ratio "$ours / $alt")"
      row "repo.readFile 2 KiB, 8 connections (vs nginx static GET)" "$ours req/s" "$alt req/s" "${r}x" \
        ">= 0.5x" "$(verdict "$r >= 0.5")"
    else
      row "repo.readFile 2 KiB, 8 connections" "$ours req/s" "skipped: no nginx" "-" ">= 0.5x" "-"
    fi
  fi
done

# ---------------------------------------------------------------------- files API and WebDAV: 4 KiB
# The status a PUT answers when it replaces a file, so that loadgen counts every answer as success.
# The status of a PUT that replaces the file, as every PUT of a run after the first does (the first
# may create it and answer differently).
put_status() {
  curl -s -o /dev/null --unix-socket "$1" -X PUT --data-binary @"$work/put4k.bin" "http://localhost$2"
  curl -s -o /dev/null -w '%{http_code}' --unix-socket "$1" -X PUT --data-binary @"$work/put4k.bin" "http://localhost$2"
}
http_pair() {  # LABEL OURS_PATH NGINX_PATH METHOD
  local label="$1" ours_path="$2" alt_path="$3" method="$4" connections extra_ours=() extra_alt=()
  if [ "$method" = PUT ]; then
    local s_ours s_alt
    s_ours="$(put_status "$socket" "$ours_path")"
    extra_ours=(--method PUT --body-file "$work/put4k.bin" --expect-status "$s_ours")
    if [ -n "$nginx_bin" ]; then
      s_alt="$(put_status "$nginx_socket" "$alt_path")"
      extra_alt=(--method PUT --body-file "$work/put4k.bin" --expect-status "$s_alt")
    fi
  fi
  for connections in 1 8; do
    local ours alt errors r alt_socket=""
    [ -n "$nginx_bin" ] && alt_socket="$nginx_socket"
    read -r ours alt errors < <(pair_rounds="$http_rounds" pair_loadgen "$socket" \
      "--path \"\$ours_path\" \"\${extra_ours[@]}\" --connections $connections --label \"\$label\"" \
      "$alt_socket" "--path \"\$alt_path\" \"\${extra_alt[@]}\" --connections $connections --label \"nginx \$label\"")
    if [ "${errors:-1}" != 0 ] || [ "$ours" = 0 ]; then
      row "$label, $connections conn." "failed (errors=${errors:-?})" "-" "-" ">= 1.0x" "MISSED"
      continue
    fi
    if [ "$alt" != "-" ]; then
      r="$(ratio "$ours / $alt")"
      row "$label, $connections conn. (vs nginx)" "$ours req/s" "$alt req/s" "${r}x" ">= 1.0x" "$(verdict "$r >= 1.0")"
    else
      row "$label, $connections conn." "$ours req/s" "skipped: no nginx" "-" ">= 1.0x" "-"
    fi
  done
}
# Twice the rounds of a read-path point: a single round of these, above all of a PUT, moves with
# the file system's speed by up to a factor of three, and the median of eight rounds a side still
# moved the ratio by about a tenth either way from run to run.
note "files API and WebDAV, 4 KiB GET and PUT, $http_rounds alternating rounds of ${seconds}s per row"
http_pair "files API GET 4 KiB" /api/files/bench/get4k.bin /get4k.bin GET
http_pair "WebDAV GET 4 KiB" /webdav/bench/get4k.bin /dav/get4k.bin GET
http_pair "files API PUT 4 KiB" /api/files/bench/put4k.bin /dav/put4k.bin PUT
http_pair "WebDAV PUT 4 KiB" /webdav/bench/put4k.bin /dav/put4k.bin PUT
ours_hwm_load="$(hwm_kib "$server_pid")"

# --------------------------------------------------------------------------------- latency targets
note "latency: repo.getCommits 100 of 10 000, merge preview"
out="$(run_loadgen --socket "$socket" --method POST --path /rpc --body "$commits_body" --connections 1 \
  --duration "$seconds" --label repo.getCommits)"
p50_us="$(lg_field "$out" p50)"
row "repo.getCommits 100 of 10 000 (p50)" "$(calc "$p50_us / 1000") ms" "-" "-" "< 10 ms" "$(verdict "$p50_us < 10000")"
out="$(run_loadgen --socket "$socket" --method POST --path /rpc --body "$merge_body" --connections 1 \
  --duration "$seconds" --label "repo.merge preview")"
p50_us="$(lg_field "$out" p50)"
row "merge preview, 1 000-file trees, 10 changed (p50)" "$(calc "$p50_us / 1000") ms" "-" "-" "< 10 ms" \
  "$(verdict "$p50_us < 10000")"

# -------------------------------------------------------------------------------------------- memory
idle_mb="$(calc "$idle_rss / 1024" 1)"
row "server resident memory, idle" "$idle_mb MB" "-" "-" "< 20 MB" "$(verdict "$idle_rss / 1024 < 20")"
load_mb="$(calc "${ours_rss_load:-0} / 1024" 1)"
peak_mb="$(calc "$ours_hwm_load / 1024" 1)"
row "server resident memory, 8-connection load (peak of run)" "$load_mb MB ($peak_mb)" "-" "-" "< 150 MB" \
  "$(verdict "$ours_hwm_load / 1024 < 150")"

if grep -q '^\[RPC\] ' "$work/server.log"; then
  note "the server answered some calls with errors:"
  grep '^\[RPC\] ' "$work/server.log" | head -3 >&2
fi
kill -INT "$server_pid" 2>/dev/null || true
wait "$server_pid" 2>/dev/null || true

# ------------------------------------------------------------------------------------------- sync
# Our side: a whole pull session over loopback QUIC into an empty repository, and one raw QUIC stream
# (sync_bench). Fossil's side: `fossil clone` over HTTP on loopback of a repository holding the same
# number of small artifacts. The small-artifact sessions alternate with the clones, $rounds rounds
# each (ours, fossil, ours, fossil, ...), and the medians are compared: one session on each side moves
# by a third from run to run on a shared machine.
# The 50 x 1 MiB sessions and the raw stream also alternate, $sync_rounds rounds, one sync_bench run
# each (three sessions on disk, three on tmpfs, three streams, then three streams that first carry
# three small round trips, each figure of a run the mean of its three); each figure is the median of
# its rounds. A round takes a few seconds, and the ratio of two medians of five moved by about 0.03
# from run to run, of nine by about 0.02.
if [ "$micro" = 1 ]; then
  note "sync: 50 x 1 MiB sessions and the raw QUIC stream (sync_bench), $sync_rounds alternating rounds"
  for i in $(seq 1 "$sync_rounds"); do
    "$repo_root/$build_dir/bench/sync_bench" --benchmark_filter='BM_SyncPull/50/|BM_QuicStream|BM_ExchangeThenStream' \
      --benchmark_format=json --benchmark_out="$work/sync-large$i.json" --benchmark_out_format=json \
      >>"$log" 2>&1 || true
  done
fi
sync_ms() {  # JSON_FILE BENCHMARK_NAME
  [ -f "$1" ] && jq -r --arg n "$2" '.benchmarks[] | select(.name == $n) | .real_time' "$1" | head -1
}
fossil_serve() {  # ARTIFACTS: prints the port of a fossil server holding them
  local n="$1" dir="$work/fclone$1" port
  mkdir -p "$dir/co"
  (
    cd "$dir"
    HOME="$work/home" fossil init --admin-user bench src.fossil >/dev/null
    cd co && HOME="$work/home" fossil open ../src.fossil >/dev/null
    "$make_data" tree . "$n" 1024 100
    HOME="$work/home" fossil add . >/dev/null
    HOME="$work/home" fossil commit -m artifacts --no-warnings >/dev/null
  )
  port=$(( 20000 + RANDOM % 20000 ))
  HOME="$work/home" fossil server --localhost --port "$port" "$dir/src.fossil" >"$dir/server.log" 2>&1 &
  echo "$! $port"
}
fossil_clone_ms() {  # ARTIFACTS PORT ROUND
  local start
  start=$(now_ns)
  HOME="$work/home" fossil clone "http://127.0.0.1:$2/" "$work/fclone$1/clone$3.fossil" >/dev/null 2>&1 || true
  echo $(( ($(now_ns) - start) / 1000000 ))
}
for n in 1000 10000; do
  fpid="" port=""
  if [ "$have_fossil" = 1 ]; then
    fossil_serve "$n" >"$work/fserve$n"
    read -r fpid port <"$work/fserve$n"
    pids+=("$fpid")
    for _ in $(seq 1 100); do curl -s -o /dev/null "http://127.0.0.1:$port/" && break; sleep 0.05; done
  fi
  : >"$work/sync_ours$n.ms"
  : >"$work/sync_alt$n.ms"
  if [ "$micro" = 1 ]; then note "sync of $n artifacts: $rounds alternating rounds"; fi
  for i in $(seq 1 "$rounds"); do
    if [ "$micro" = 1 ]; then
      "$repo_root/$build_dir/bench/sync_bench" --benchmark_filter="^BM_SyncPull/$n/1024/0/" \
        --benchmark_format=json --benchmark_out="$work/sync$n-$i.json" --benchmark_out_format=json \
        >>"$log" 2>&1 || true
      sync_ms "$work/sync$n-$i.json" "BM_SyncPull/$n/1024/0/iterations:1/real_time" >>"$work/sync_ours$n.ms" || true
    fi
    if [ -n "$port" ]; then fossil_clone_ms "$n" "$port" "$i" >>"$work/sync_alt$n.ms"; fi
  done
  if [ -n "$fpid" ]; then kill "$fpid" 2>/dev/null || true; wait "$fpid" 2>/dev/null || true; fi
  ours="$(median <"$work/sync_ours$n.ms")"
  alt="$(median <"$work/sync_alt$n.ms")"
  if [ -n "$ours" ] && [ -n "$alt" ]; then
    r="$(ratio "$alt / $ours" 1)"
    ours="$(calc "$ours" 0)"
    row "sync of $n x 1 KiB artifacts (vs fossil clone over HTTP)" "$ours ms" "$alt ms" "${r}x faster" ">= 3x" \
      "$(verdict "$r >= 3")"
  else
    ours_text="not measured" alt_text="skipped: no fossil"
    [ -n "$ours" ] && ours_text="$(calc "$ours" 0) ms"
    [ -n "$alt" ] && alt_text="$alt ms"
    row "sync of $n x 1 KiB artifacts" "$ours_text" "$alt_text" "-" ">= 3x" "-"
  fi
done
bench_bps() {  # BENCHMARK_NAME_PREFIX: the median over the rounds
  for f in "$work"/sync-large*.json; do
    [ -f "$f" ] && jq -r --arg n "$1" '.benchmarks[] | select(.name | startswith($n)) | select(.run_type == "iteration") | .bytes_per_second' "$f" | head -1
  done | median
}
quic_bps="$(bench_bps BM_QuicStream || true)"
sync50_bps="$(bench_bps BM_SyncPull/50/1048576/0 || true)"
if [ -n "$quic_bps" ] && [ -n "$sync50_bps" ]; then
  r="$(ratio "$sync50_bps / $quic_bps")"
  row "sync of 50 x 1 MiB (vs one raw QUIC stream, our transport)" "$(calc "$sync50_bps / 1048576" 1) MB/s" \
    "$(calc "$quic_bps / 1048576" 1) MB/s" "${r}x" ">= 0.5x" "$(verdict "$r >= 0.5")"
else
  row "sync of 50 x 1 MiB (vs one raw QUIC stream)" "not measured" "-" "-" ">= 0.5x" "-"
fi
# The same session with both repositories on tmpfs: what the transport and the session cost without
# the disk (for reading the figure above; the target is the row above).
sync50_tmpfs_bps="$(bench_bps BM_SyncPull/50/1048576/1 || true)"
if [ -n "$quic_bps" ] && [ -n "$sync50_tmpfs_bps" ]; then
  r="$(ratio "$sync50_tmpfs_bps / $quic_bps")"
  row "  the same, repositories on tmpfs (for reference)" "$(calc "$sync50_tmpfs_bps / 1048576" 1) MB/s" \
    "$(calc "$quic_bps / 1048576" 1) MB/s" "${r}x" "-" "-"
fi
# The session against the same stream after three 4 KiB round trips on it, as a session exchanges its
# hash lists before the contents: the transport's window then grows less (see docs/performance.md).
exchange_bps="$(bench_bps BM_ExchangeThenStream || true)"
if [ -n "$exchange_bps" ] && [ -n "$sync50_bps" ]; then
  r="$(ratio "$sync50_bps / $exchange_bps")"
  row "  the same vs that stream after 3 small round trips (reference)" \
    "$(calc "$sync50_bps / 1048576" 1) MB/s" "$(calc "$exchange_bps / 1048576" 1) MB/s" "${r}x" "-" "-"
fi

# -------------------------------------------------------------------------------- micro benchmarks
if [ "$micro" = 1 ]; then
  for bench in codec_bench repo_bench; do
    echo "== $bench" >>"$log"
    "$repo_root/$build_dir/bench/$bench" --benchmark_repetitions=3 --benchmark_report_aggregates_only=true \
      >>"$log" 2>&1 || true
  done
fi

# --------------------------------------------------------------------------------- the one table
mkdir -p "$plot_dir"
cp "$plot_data" "$plot_dir/read_path.dat"
if command -v gnuplot >/dev/null && [ -n "$nginx_bin" ]; then
  gnuplot <<EOF >/dev/null 2>&1 || true
set terminal svg size 720,420 font "sans,12"
set output "$plot_dir/read_path.svg"
set title "Read path over a Unix socket: 2 KiB file ($(nproc) cores)"
set xlabel "connections"
set ylabel "requests/s"
set logscale x 2
set key top left
set grid
plot "$plot_dir/read_path.dat" using 1:2 with linespoints title "repo.readFile (ours)", \
     "$plot_dir/read_path.dat" using 1:3 with linespoints title "nginx static GET"
EOF
fi

echo
echo "Benchmarks, $(nproc) cores, medians of $pair_rounds alternating rounds of ${seconds}s per read-path point, $http_rounds per files API and WebDAV row, of $rounds rounds per commit and small-artifact sync figure and $sync_rounds per 50 x 1 MiB figure, $(date -u +%Y-%m-%dT%H:%MZ)"
{
  printf 'scenario\tours\talternative\tratio\ttarget\tresult\n'
  cat "$rows"
} | column -t -s $'\t'
cp "$log" "$build_dir/bench-last.log"
echo "(loadgen lines and micro benchmarks: $build_dir/bench-last.log)"
