#!/usr/bin/env bash
# Load test of the image list (not run by CI): requests per second and p99 latency of a 20-row
# page of GET /api/images over 100,000 image rows at 64 connections, next to /_ping on the same
# server. Needs a release build (build/release/tesvani), wrk and sqlite3.
#   bash bench/images_list.sh [seconds]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
seconds="${1:-10}"
rows=100000
connections=64
threads=4
work="$(mktemp -d)"
trap 'kill "${server_pid:-}" 2>/dev/null || true; rm -rf "$work"' EXIT

binary="$root/build/release/tesvani"
if [ ! -x "$binary" ]; then
  cmake -S "$root" -B "$root/build/release" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTESVANI_BUILD_TESTS=OFF >/dev/null
  cmake --build "$root/build/release" --target tesvani
fi

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_for() { for _ in $(seq 1 300); do curl -fs "$1" >/dev/null 2>&1 && return 0; sleep 0.1; done; echo "no answer from $1" >&2; exit 1; }

measure() {
  local out rps p99
  out="$(wrk -t"$threads" -c"$connections" -d"${seconds}s" --latency "$1")"
  rps="$(awk '/Requests\/sec/ {print $2}' <<<"$out")"
  p99="$(awk '$1 == "99%" {print $2}' <<<"$out")"
  echo "$rps $p99"
}

port="$(free_port)"
TESVANI_WORK_DIR="$work" TESVANI_DATABASE_URL="sqlite://$work/bench.db" TESVANI_DISABLE_WATCH=1 \
  TESVANI_SERVER_PORT="$port" "$binary" >"$work/server.log" 2>&1 &
server_pid=$!
wait_for "http://127.0.0.1:$port/_ping"

# The server has created the tables; the rows go in through the database file itself.
sqlite3 "$work/bench.db" >/dev/null <<SQL
PRAGMA busy_timeout = 10000;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < $rows)
INSERT INTO images (name, path, folder, size, width, height, mime, file_hash, keywords,
                    created_at)
SELECT 'img' || i || '.jpg', '/bench/' || (i % 100) || '/img' || i || '.jpg',
       '/bench/' || (i % 100), 100000 + i, 4000, 3000, 'image/jpeg', printf('%016x', i),
       'sea;beach', strftime('%Y-%m-%dT%H:%M:%SZ', 1600000000 + i, 'unixepoch')
FROM n;
SQL
count="$(curl -fs "http://127.0.0.1:$port/api/images/count")"
[ "$count" = "$rows" ] || { echo "seeded $count rows, expected $rows" >&2; exit 1; }

# /_ping is the anchor: the same server and client with no database work.
printf '%-48s %14s %10s %10s\n' "target (${connections} connections, $rows rows)" "requests/s" "p99" "vs /_ping"
anchor=""
for target in "/_ping|http://127.0.0.1:$port/_ping" \
              "/api/images?limit=20 (page 0)|http://127.0.0.1:$port/api/images?limit=20" \
              "/api/images?limit=20&page=2000|http://127.0.0.1:$port/api/images?limit=20&page=2000" \
              "/api/images?limit=20&deleted=false&page=2000|http://127.0.0.1:$port/api/images?limit=20&deleted=false&page=2000" \
              "/api/images/count|http://127.0.0.1:$port/api/images/count"; do
  read -r rps p99 < <(measure "${target#*|}")
  [ -n "$anchor" ] || anchor="$rps"
  ratio="$(awk -v a="$rps" -v b="$anchor" 'BEGIN { printf "%.3f", a / b }')"
  printf '%-48s %14s %10s %10s\n' "${target%%|*}" "$rps" "$p99" "$ratio"
done
