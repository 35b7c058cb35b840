#!/usr/bin/env bash
# Load test of the album routes (not run by CI): requests per second and p99 latency at 64
# connections of a 20-row album page, a 20-row member page of one album and the recount of a
# 10,000-member album, next to /_ping on the same server, over 1,000 albums, 100,000 images and
# 100,000 members. Goal: each page's p99 <= 5 ms and >= 0.1 x /_ping's requests per second.
# Needs a release build (build/release/tesvani), wrk and sqlite3.
#   bash bench/albums.sh [seconds]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
seconds="${1:-10}"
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

# Prints "requests/s p99-in-ms".
measure() {
  local out rps p99
  out="$(wrk -t"$threads" -c"$connections" -d"${seconds}s" --latency "$1")"
  rps="$(awk '/Requests\/sec/ {print $2}' <<<"$out")"
  p99="$(awk '$1 == "99%" {v=$2; if (v ~ /us$/) {sub(/us$/, "", v); v/=1000} else if (v ~ /ms$/) {sub(/ms$/, "", v)} else if (v ~ /s$/) {sub(/s$/, "", v); v*=1000} print v}' <<<"$out")"
  echo "$rps $p99"
}

port="$(free_port)"
TESVANI_WORK_DIR="$work" TESVANI_DATABASE_URL="sqlite://$work/bench.db" TESVANI_DISABLE_WATCH=1 \
  TESVANI_SERVER_PORT="$port" "$binary" >"$work/server.log" 2>&1 &
server_pid=$!
wait_for "http://127.0.0.1:$port/_ping"

# The server has created the tables and indexes; the rows go in through the database file.
# Album 1 holds 10,000 members, the other 999 albums share 90,000.
sqlite3 "$work/bench.db" <<'SQL'
PRAGMA busy_timeout = 10000;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100000)
INSERT INTO images (name, path, folder, size, mime, file_hash, created_at)
SELECT 'img' || i || '.jpg', '/bench/' || (i % 100) || '/img' || i || '.jpg', '/bench/' || (i % 100),
       100000 + i, 'image/jpeg', printf('%016X', i),
       strftime('%Y-%m-%dT%H:%M:%SZ', 1600000000 + i, 'unixepoch')
FROM n;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1000)
INSERT INTO virtual_directories (name, parent_id, created_at)
SELECT 'album ' || i, 0, strftime('%Y-%m-%dT%H:%M:%SZ', 1600000000 + i, 'unixepoch') FROM n;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100000)
INSERT INTO virtual_files (parent_id, name, path, file_hash, created_at)
SELECT CASE WHEN i <= 10000 THEN 1 ELSE 2 + (i % 999) END, 'img' || i || '.jpg',
       '/bench/' || (i % 100) || '/img' || i || '.jpg', printf('%016X', i),
       strftime('%Y-%m-%dT%H:%M:%SZ', 1600000000 + i, 'unixepoch')
FROM n;
SQL
base="http://127.0.0.1:$port"
[ "$(curl -fs "$base/api/virtual_directories/count")" = "1000" ] || { echo "albums not seeded" >&2; exit 1; }
[ "$(curl -fs "$base/api/virtual_files/count")" = "100000" ] || { echo "members not seeded" >&2; exit 1; }

read -r ping_rps ping_p99 < <(measure "$base/_ping")
printf '%-44s %12s %10s %8s\n' "target ($connections connections)" "requests/s" "p99 (ms)" "x ping"
printf '%-44s %12s %10s %8s\n' "/_ping" "$ping_rps" "$ping_p99" "1"
for target in "album page (20 rows)|$base/api/virtual_directories?limit=20&page=3" \
              "member page of one album (20 rows)|$base/api/virtual_files?parent_id=1&limit=20&page=3" \
              "recount of a 10,000-member album|$base/api/virtual_directories/files/1"; do
  read -r rps p99 < <(measure "${target#*|}")
  ratio="$(awk -v a="$rps" -v b="$ping_rps" 'BEGIN {printf "%.3f", a / b}')"
  printf '%-44s %12s %10s %8s\n' "${target%%|*}" "$rps" "$p99" "$ratio"
done
