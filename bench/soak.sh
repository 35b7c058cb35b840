#!/usr/bin/env bash
# Soak test of the local server (not run by CI): /_ping and a 20-row page of GET /api/images
# (over 10,000 rows) at 100 connections each, at the same time, for a while. Reports the
# requests, the errors (socket errors and replies other than 2xx) and the server's resident
# memory before, in the middle and at the end. Goal: 0 errors and memory that stays flat.
# Needs a release build (build/release/tesvani), wrk and sqlite3.
#   bash bench/soak.sh [seconds]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
seconds="${1:-60}"
rows=10000
connections=100
work="$(mktemp -d)"
trap 'kill "${server_pid:-}" 2>/dev/null || true; rm -rf "$work"' EXIT

source "$root/bench/wrk_common.sh"
rss_kb() { awk '/VmRSS/ {print $2}' "/proc/$server_pid/status"; }

port="$(free_port)"
TESVANI_WORK_DIR="$work" TESVANI_DATABASE_URL="sqlite://$work/bench.db" TESVANI_DISABLE_WATCH=1 \
  TESVANI_SERVER_PORT="$port" "$binary" >"$work/server.log" 2>&1 &
server_pid=$!
wait_for "http://127.0.0.1:$port/_ping"

seed_images "$work/bench.db" "$rows"

# Warm-up, then the memory the soak starts from.
wrk -t2 -c"$connections" -d2s "http://127.0.0.1:$port/_ping" >/dev/null
wrk -t2 -c"$connections" -d2s "http://127.0.0.1:$port/api/images?page=1&limit=20" >/dev/null
start_kb="$(rss_kb)"

errors() {  # socket errors plus non-2xx replies of one wrk report
  awk '/Socket errors/ { gsub(",", ""); s += $4 + $6 + $8 + $10 } /Non-2xx/ { s += $NF } END { print s + 0 }' "$1"
}
wrk -t2 -c"$connections" -d"${seconds}s" "http://127.0.0.1:$port/_ping" >"$work/ping.txt" &
ping_pid=$!
wrk -t2 -c"$connections" -d"${seconds}s" "http://127.0.0.1:$port/api/images?page=1&limit=20" >"$work/list.txt" &
list_pid=$!
sleep "$((seconds / 2))"
middle_kb="$(rss_kb)"
wait "$ping_pid" "$list_pid"
end_kb="$(rss_kb)"

printf '%-28s %12s %8s\n' "target (${connections} connections)" requests errors
for name in ping list; do
  printf '%-28s %12s %8s\n' "$name" "$(awk '/requests in/ {print $1}' "$work/$name.txt")" "$(errors "$work/$name.txt")"
done
printf 'resident memory: %s KiB after warm-up, %s KiB midway, %s KiB at the end\n' "$start_kb" "$middle_kb" "$end_kb"
kill -0 "$server_pid" && echo "server still running"
