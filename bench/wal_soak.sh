#!/usr/bin/env bash
# Disk soak of the local server (not run by CI): 20-row pages of GET /api/images (over 10,000
# rows) at 8 connections without pause, while one connection adds settings rows of 4 KiB
# (POST /api/kv) for the whole run; the database's write-ahead log is sampled every second.
# The anchor is the same writer with no readers (for ANCHOR_SECONDS, 60 by default). Prints the largest -wal size beside the
# database's, then the log left after a clean exit (SIGTERM). Goals: the log under 256 MB with
# readers, and empty after the exit.
# Needs a release build (build/release/tesvani), wrk, sqlite3 and /usr/bin/python3.
#   ANCHOR_SECONDS=60 bash bench/wal_soak.sh [seconds]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
seconds="${1:-300}"
anchor_seconds="${ANCHOR_SECONDS:-60}"
rows=10000
connections=8
threads=4
work="$(mktemp -d)"
trap 'kill "${server_pid:-}" 2>/dev/null || true; rm -rf "$work"' EXIT

source "$root/bench/wrk_common.sh"

# Each request adds one row under a key of its own.
cat >"$work/writer.lua" <<'LUA'
local n = 0
local value = string.rep("x", 4096)
request = function()
  n = n + 1
  local body = '{"key":"soak-' .. n .. '-' .. math.random(1, 1000000000) .. '","value":"' .. value .. '","status":1}'
  return wrk.format("POST", "/api/kv", {["Content-Type"] = "application/json"}, body)
end
LUA

size_of() { stat -c %s "$1" 2>/dev/null || echo 0; }
mb() { awk -v b="$1" 'BEGIN {printf "%.1f MB", b / 1e6}'; }

# One round of $2 seconds: the writer, with the list pages beside it ($1 = 1) or not; leaves
# the server running. Writes "largest-wal database-size writes reads" to $work/round.txt.
round() {
  local with_readers="$1" run_seconds="$2" largest=0 size writer_pid reader_pid=""
  rm -f "$work"/bench.db*
  start_server
  seed_images "$work/bench.db" "$rows"
  curl -fs -X POST -H 'Content-Type: application/json' -d '{"key":"probe","value":"1","status":1}' \
    "$base/api/kv" >/dev/null || { echo "POST /api/kv refused" >&2; exit 1; }
  wrk -t1 -c1 -d"${run_seconds}s" -s "$work/writer.lua" "$base/" >"$work/writer.txt" &
  writer_pid=$!
  if [ "$with_readers" = 1 ]; then
    wrk -t"$threads" -c"$connections" -d"${run_seconds}s" "$base/api/images?page=1&limit=20" >"$work/reader.txt" &
    reader_pid=$!
  fi
  while kill -0 "$writer_pid" 2>/dev/null; do
    size="$(size_of "$work/bench.db-wal")"
    [ "$size" -gt "$largest" ] && largest="$size"
    sleep 1
  done
  wait "$writer_pid" ${reader_pid:+"$reader_pid"}
  local database reads=0
  database="$(size_of "$work/bench.db")"
  [ -n "$reader_pid" ] && reads="$(awk '/requests in/ {print $1}' "$work/reader.txt")"
  echo "$largest $database $(awk '/requests in/ {print $1}' "$work/writer.txt") $reads" >"$work/round.txt"
}

echo "load average before: $(load_average)"
round 0 "$anchor_seconds"
read -r alone_wal alone_db alone_writes _ <"$work/round.txt"
kill "$server_pid"; wait "$server_pid" || true
round 1 "$seconds"
read -r wal db writes reads <"$work/round.txt"
kill -TERM "$server_pid"
wait "$server_pid" || true
left="$(size_of "$work/bench.db-wal")"
[ -e "$work/bench.db-wal" ] || left="none"

printf '%-52s %14s %14s %10s %10s\n' "writer" "largest -wal" "database" "writes" "reads"
printf '%-52s %14s %14s %10s %10s\n' "alone for ${anchor_seconds} s (anchor)" "$(mb "$alone_wal")" "$(mb "$alone_db")" "$alone_writes" -
printf '%-52s %14s %14s %10s %10s\n' "with list pages at $connections connections, ${seconds} s" "$(mb "$wal")" "$(mb "$db")" "$writes" "$reads"
printf 'log after the clean exit: %s bytes; goal: under 256 MB with readers (%s), empty at exit (%s)\n' "$left" \
  "$(awk -v w="$wal" 'BEGIN {print (w < 256e6) ? "met" : "missed"}')" \
  "$( [ "$left" = none ] || [ "$left" = 0 ] && echo met || echo missed)"
echo "load average after: $(load_average)"
