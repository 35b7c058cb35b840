#!/usr/bin/env bash
# Load test of the album routes (not run by CI): requests per second and p99 latency at 8
# connections of a 20-row album page and a 20-row member page of one album, next to /_ping on
# the same server and beside each statement's time in SQLite alone (the floor), over 1,000
# albums, 100,000 images and 100,000 members; then the recount of a 10,000-member album at one
# connection (an album of paths, then one listed by content) next to the same counts as one
# aggregate statement and as its whole write in SQLite alone, and right after changes of its counts. Goals: each page >= 0.25 x /_ping with p99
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
PRAGMA wal_checkpoint(TRUNCATE);
SQL
[ "$(curl -fs "$base/api/virtual_directories/count")" = "1000" ] || { echo "albums not seeded" >&2; exit 1; }
[ "$(curl -fs "$base/api/virtual_files/count")" = "100000" ] || { echo "members not seeded" >&2; exit 1; }

album_sql='SELECT "id", "name", "description", "parent_id", "files", "images", "type", "relational_table", "relational_id", "cover", "matcher", "extra", "auto", "password", "share", "created_at", "updated_at", "deleted_at" FROM virtual_directories ORDER BY "created_at" DESC LIMIT ? OFFSET ?'
member_sql='SELECT * FROM virtual_files WHERE parent_id = ? ORDER BY "created_at" DESC LIMIT ? OFFSET ?'
# The recount's counts as one aggregate statement ({0}: "path", or "file_hash" for the kinds listed
# by content, the trash left out), and the same kept off the live-photo indexes: each member's
# photo row visited.
recount_sql='SELECT COUNT(images.id) AS count, COUNT(DISTINCT images.file_hash) AS distinct_count, MIN(images.path) FROM images WHERE images.deleted_at IS NULL AND images.{0} IN (SELECT {0} FROM virtual_files WHERE parent_id = ?)'
rows_sql='SELECT COUNT(images.id) AS count, COUNT(DISTINCT images.file_hash) AS distinct_count, MIN(images.path) FROM images WHERE +images.deleted_at IS NULL AND images.{0} IN (SELECT {0} FROM virtual_files WHERE parent_id = ?)'

echo "load average before: $(load_average)"
read -r ping_rps ping_p99 ping_cpu < <(measure_with_cpu "$base/_ping")
report_header
report "/_ping" "$ping_rps" "$ping_p99" "$ping_rps" - "$ping_cpu"
read -r rps p99 cpu < <(measure_with_cpu "$base/api/virtual_directories?limit=20&page=3")
report "album page (20 rows)" "$rps" "$p99" "$ping_rps" "$(floor_ms "$work/bench.db" "$album_sql" 20 60)" "$cpu"
read -r rps p99 cpu < <(measure_with_cpu "$base/api/virtual_files?parent_id=1&limit=20&page=3")
report "member page of one album (20 rows)" "$rps" "$p99" "$ping_rps" "$(floor_ms "$work/bench.db" "$member_sql" 1 20 60)" "$cpu"

# The recount writes: one request at a time, as the interface sends it; first an album of paths,
# then the same album as a kind listed by content. The floors: the statement on a connection
# with the server's cache and memory map, then the route's whole write in SQLite alone (the
# statement, the two updates and the commit).
recount_floor() {
  /usr/bin/python3 - "$work/bench.db" "$1" "$2" <<'PY'
import sqlite3, sys, time
db = sqlite3.connect(sys.argv[1], isolation_level=None)
db.executescript("PRAGMA busy_timeout = 10000; PRAGMA cache_size = 16384; PRAGMA mmap_size = 268435456;")
sql, whole = sys.argv[2], sys.argv[3] == "whole"
cover = ("COALESCE(EXISTS (SELECT 1 FROM images JOIN virtual_files ON virtual_files.file_hash = images.file_hash "
         "WHERE images.path = virtual_directories.cover AND virtual_files.parent_id = virtual_directories.id), 0)")
def once():
    if not whole:
        return db.execute(sql, (1,)).fetchall()
    db.execute("BEGIN IMMEDIATE")
    count, distinct, first = db.execute(sql, (1,)).fetchone()
    db.execute("UPDATE virtual_directories SET updated_at = ?, files = ?, images = ? WHERE id = 1",
               ("2026-01-01T00:00:00Z", count, distinct))
    db.execute(f"UPDATE virtual_directories SET cover = ? WHERE id = 1 AND NOT {cover}", (first,))
    db.execute("COMMIT")
for _ in range(10):
    once()
best = None
for _ in range(3):
    runs, start = 0, time.perf_counter()
    while time.perf_counter() - start < 1.0:
        once()
        runs += 1
    ms = (time.perf_counter() - start) * 1000 / runs
    best = ms if best is None else min(best, ms)
print(f"{best:.3f}")
PY
}
connections=1
threads=1
printf '%-46s %12s %10s %8s %10s %10s %8s\n' "recount of a 10,000-member album (1 conn.)" requests/s "p99 (ms)" mean \
  "stmt (ms)" "write (ms)" "x write"
for kind in path file_hash; do
  if [ "$kind" = file_hash ]; then
    sqlite3 "$work/bench.db" "PRAGMA busy_timeout = 10000; UPDATE virtual_directories SET type = 'semantic' WHERE id = 1;" >/dev/null
  fi
  statement="${recount_sql//\{0\}/$kind}"
  read -r rps p99 < <(measure "$base/api/virtual_directories/files/1")
  mean="$(awk -v r="$rps" 'BEGIN {printf "%.2f", 1000 / r}')"
  whole="$(recount_floor "$statement" whole)"
  printf '%-46s %12s %10s %8s %10s %10s %8s\n' "  members by $kind" "$rps" "$p99" "${mean} ms" \
    "$(recount_floor "$statement" statement)" "$whole" "$(awk -v m="$mean" -v w="$whole" 'BEGIN {printf "%.2f", m / w}')"
  printf '%-46s %12s %10s %8s %10s\n' "  the same with each photo row visited" - - - \
    "$(recount_floor "${rows_sql//\{0\}/$kind}" statement)"
  if [ "$kind" = path ]; then path_p99="$p99"; fi
done
# The same route right after each change of the album's counts (a photo of it into the trash and
# back): that commit makes every reader drop its cached pages, which the repeated recount above,
# finding the counts as stored, writes nothing to cause.
/usr/bin/python3 - "$work/bench.db" "$base" <<'PY'
import sqlite3, sys, time, urllib.request
db = sqlite3.connect(sys.argv[1], isolation_level=None)
db.execute("PRAGMA busy_timeout = 10000")
url = sys.argv[2] + "/api/virtual_directories/files/1"
photo = db.execute("SELECT MIN(images.id) FROM images JOIN virtual_files ON virtual_files.path = images.path "
                   "WHERE virtual_files.parent_id = 1").fetchone()[0]
for kind, name in ((None, "path"), ("semantic", "file_hash")):
    db.execute("UPDATE virtual_directories SET type = ? WHERE id = 1", (kind,))
    times = []
    for _ in range(200):
        db.execute("UPDATE images SET deleted_at = CASE WHEN deleted_at IS NULL THEN '2026-01-01T00:00:00Z' END "
                   "WHERE id = ?", (photo,))
        start = time.perf_counter()
        urllib.request.urlopen(url).read()
        times.append((time.perf_counter() - start) * 1000)
    times.sort()
    print(f"  members by {name}, right after a change: median {times[len(times) // 2]:.2f} ms, "
          f"p99 {times[int(len(times) * 0.99)]:.2f} ms (200 requests)")
db.execute("UPDATE images SET deleted_at = NULL WHERE id = ?", (photo,))
PY
echo "the floor's statement: $recount_sql"
sqlite3 "$work/bench.db" "EXPLAIN QUERY PLAN ${recount_sql//\{0\}/path}" | sed 's/^/  plan: /'
echo "(the route walks the members joined to the live photos, in up to 4 shares side by side)"
echo "goal: recount p99 <= 20 ms (album of paths: $(awk -v p="$path_p99" 'BEGIN {print (p <= 20) ? "met" : "missed"}'); listed by content: $(awk -v p="$p99" 'BEGIN {print (p <= 20) ? "met" : "missed"}'))"
echo "load average after: $(load_average)"
