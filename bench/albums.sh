#!/usr/bin/env bash
# Load test of the album routes (not run by CI): requests per second and p99 latency at 8
# connections of a 20-row album page and a 20-row member page of one album, next to /_ping on
# the same server and beside each statement's time in SQLite alone (the floor), over 1,000
# albums, 100,000 images and 100,000 members; then the recount of a 10,000-member album at one
# connection next to its aggregate statement alone. Goals: each page >= 0.25 x /_ping with p99
# <= 5 ms; the recount <= 20 ms.
# Needs a release build (build/release/tesvani), wrk, sqlite3 and /usr/bin/python3.
#   bash bench/albums.sh [seconds]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
seconds="${1:-10}"
connections=8
threads=4
work="$(mktemp -d)"
trap 'kill "${server_pid:-}" 2>/dev/null || true; rm -rf "$work"' EXIT

source "$root/bench/wrk_common.sh"
start_server

# The server has created the tables and indexes; the rows go in through the database file.
# Album 1 holds 10,000 members, the other 999 albums share 90,000.
sqlite3 "$work/bench.db" >/dev/null <<'SQL'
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
[ "$(curl -fs "$base/api/virtual_directories/count")" = "1000" ] || { echo "albums not seeded" >&2; exit 1; }
[ "$(curl -fs "$base/api/virtual_files/count")" = "100000" ] || { echo "members not seeded" >&2; exit 1; }

album_sql='SELECT "id", "name", "description", "parent_id", "files", "images", "type", "relational_table", "relational_id", "cover", "matcher", "extra", "auto", "password", "share", "created_at", "updated_at", "deleted_at" FROM virtual_directories ORDER BY "created_at" DESC LIMIT ? OFFSET ?'
member_sql='SELECT * FROM virtual_files WHERE parent_id = ? ORDER BY "created_at" DESC LIMIT ? OFFSET ?'
# The recount's statement as the route runs it (an album of paths, the trash left out), and the
# same statement planned over the trash index, as it was.
recount_sql='SELECT COUNT(images.id) AS count, COUNT(DISTINCT images.file_hash) AS distinct_count, MIN(images.path) FROM images WHERE +images.deleted_at IS NULL AND images.path IN (SELECT path FROM virtual_files WHERE parent_id = ?)'
trash_plan_sql='SELECT COUNT(images.id) AS count, COUNT(DISTINCT images.file_hash) AS distinct_count, images.path FROM images WHERE images.deleted_at IS NULL AND images.path IN (SELECT path FROM virtual_files WHERE parent_id = ?) LIMIT 1'

echo "load average before: $(load_average)"
read -r ping_rps ping_p99 ping_cpu < <(measure_with_cpu "$base/_ping")
report_header
report "/_ping" "$ping_rps" "$ping_p99" "$ping_rps" - "$ping_cpu"
read -r rps p99 cpu < <(measure_with_cpu "$base/api/virtual_directories?limit=20&page=3")
report "album page (20 rows)" "$rps" "$p99" "$ping_rps" "$(floor_ms "$work/bench.db" "$album_sql" 20 60)" "$cpu"
read -r rps p99 cpu < <(measure_with_cpu "$base/api/virtual_files?parent_id=1&limit=20&page=3")
report "member page of one album (20 rows)" "$rps" "$p99" "$ping_rps" "$(floor_ms "$work/bench.db" "$member_sql" 1 20 60)" "$cpu"

# The recount writes: one request at a time, as the interface sends it.
connections=1
threads=1
read -r rps p99 < <(measure "$base/api/virtual_directories/files/1")
mean="$(awk -v r="$rps" 'BEGIN {printf "%.2f", 1000 / r}')"
printf '%-46s %12s %10s %8s %10s\n' "recount of a 10,000-member album (1 conn.)" "$rps" "$p99" "${mean} ms" \
  "$(floor_ms "$work/bench.db" "$recount_sql" 1)"
printf '%-46s %12s %10s %8s %10s\n' "its statement planned over the trash index" - - - \
  "$(floor_ms "$work/bench.db" "$trash_plan_sql" 1)"
echo "goal: recount p99 <= 20 ms ($(awk -v p="$p99" 'BEGIN {print (p <= 20) ? "met" : "missed"}'))"
echo "load average after: $(load_average)"
