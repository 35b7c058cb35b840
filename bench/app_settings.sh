#!/usr/bin/env bash
# Load test of the settings read and the task journal page (not run by CI): requests per second
# and p99 latency of GET /api/kv/key/config (read at every page load) and of a 20-row page of
# GET /api/task over 10,000 rows, at 8 connections, next to /_ping on the same server and beside
# each statement's time in SQLite alone (the floor). Goals: at least 0.25x the /_ping
# requests/s, p99 at most 5 ms.
# Needs a release build (build/release/tesvani), wrk, sqlite3 and /usr/bin/python3.
#   bash bench/app_settings.sh [seconds]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
seconds="${1:-10}"
rows=10000
connections=8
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

kv_sql='SELECT "id", "key", "value", "status", "created_at", "updated_at", "deleted_at" FROM kv WHERE key = ? LIMIT 1'
task_sql='SELECT "id", "type", "content", "extra", "status", "created_at", "updated_at", "deleted_at" FROM tasks ORDER BY "created_at" DESC LIMIT ? OFFSET ?'

# /_ping is the anchor: the same server and client with no database work.
echo "load average before: $(load_average)"
read -r ping_rps ping_p99 ping_cpu < <(measure_with_cpu "$base/_ping")
report_header
report "/_ping" "$ping_rps" "$ping_p99" "$ping_rps" - "$ping_cpu"
read -r rps p99 cpu < <(measure_with_cpu "$base/api/kv/key/config")
report "/api/kv/key/config" "$rps" "$p99" "$ping_rps" "$(floor_ms "$work/bench.db" "$kv_sql" config)" "$cpu"
read -r rps p99 cpu < <(measure_with_cpu "$base/api/task?limit=20")
report "/api/task?limit=20 ($rows rows)" "$rps" "$p99" "$ping_rps" "$(floor_ms "$work/bench.db" "$task_sql" 20 0)" "$cpu"
echo "load average after: $(load_average)"
