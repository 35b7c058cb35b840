#!/usr/bin/env bash
# Load test of the settings read and the task journal page (not run by CI): requests per second
# and p99 latency of GET /api/kv/key/config (read at every page load) and of a 20-row page of
# GET /api/task over 10,000 rows, at 64 connections, next to /_ping on the same server.
# Goals: at least 0.25x (settings) and 0.1x (tasks) the /_ping requests/s, p99 at most 5 ms.
# Needs a release build (build/release/tesvani), wrk and sqlite3.
#   bash bench/app_settings.sh [seconds]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
seconds="${1:-10}"
rows=10000
connections=64
threads=4
work="$(mktemp -d)"
trap 'kill "${server_pid:-}" 2>/dev/null || true; rm -rf "$work"' EXIT

source "$root/bench/wrk_common.sh"
start_server

# The settings document goes in through the route, as the web interface stores it.
curl -fs -H 'Content-Type: application/json' -d '{"key":"config","value":{},"status":0}' \
  "$base/api/kv" >/dev/null
sqlite3 "$work/bench.db" >/dev/null <<SQL
PRAGMA busy_timeout = 10000;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < $rows)
INSERT INTO tasks (type, content, extra, status, created_at)
SELECT 'rename', json_object('type', 'rename', 'from', '/bench/img' || i || '.jpg',
                             'to', '/bench/new' || i || '.jpg', 'overwrite', json('false')),
       '/bench/img' || i || '.jpg', 0, strftime('%Y-%m-%dT%H:%M:%SZ', 1600000000 + i, 'unixepoch')
FROM n;
SQL
count="$(curl -fs "$base/api/task/count")"
[ "$count" = "$rows" ] || { echo "seeded $count rows, expected $rows" >&2; exit 1; }

# /_ping is the anchor: the same server and client with no database work.
printf '%-40s %14s %10s %10s\n' "target (${connections} connections)" "requests/s" "p99 (ms)" "vs /_ping"
anchor=""
for target in "/_ping|$base/_ping" \
              "/api/kv/key/config|$base/api/kv/key/config" \
              "/api/task?limit=20 ($rows rows)|$base/api/task?limit=20"; do
  read -r rps p99 < <(measure "${target#*|}")
  [ -n "$anchor" ] || anchor="$rps"
  ratio="$(awk -v a="$rps" -v b="$anchor" 'BEGIN { printf "%.3f", a / b }')"
  printf '%-40s %14s %10s %10s\n' "${target%%|*}" "$rps" "$p99" "$ratio"
done
