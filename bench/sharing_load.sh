#!/usr/bin/env bash
# Load test of a LAN side server (not run by CI): requests per second and p99 latency at 8
# connections of a shared album's 20-row image page and of a member read (a 100 KB JPEG), next to
# the main server's /_ping in the same run, over 100,000 images and a 1,000-member protected album.
# Runs in a private network namespace whose default route leads through a veth interface with
# 10.99.0.10/24, so the side server binds that address. Goal: each >= 0.25 x /_ping's requests per
# second; the album page's p99 <= 5 ms.
# Needs a release build (build/release/tesvani), wrk, sqlite3, curl, ImageMagick and unshare.
#   bash bench/sharing_load.sh [seconds]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
seconds="${1:-10}"

connections=8
threads=4
source "$root/bench/wrk_common.sh"

if [ "${TESVANI_BENCH_INSIDE:-}" != 1 ]; then
  exec unshare -rn env TESVANI_BENCH_INSIDE=1 bash "$0" "$@"
fi

ip link set lo up
ip link add veth0 type veth peer name veth1
ip link set veth1 up
ip addr add 10.99.0.10/24 dev veth0
ip link set veth0 up
ip route add default via 10.99.0.1 dev veth0

work="$(mktemp -d)"
trap 'kill "${server_pid:-}" 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$work"' EXIT

# A photo of about 100 KB.
mkdir -p "$work/photos"
convert -size 400x300 plasma:fractal -quality 95 "$work/photos/member.jpg"
size="$(stat -c %s "$work/photos/member.jpg")"

start_server

sqlite3 "$work/bench.db" <<SQL
PRAGMA busy_timeout = 10000;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100000)
INSERT INTO images (name, path, folder, size, mime, file_hash, created_at)
SELECT 'img' || i || '.jpg', CASE WHEN i = 1 THEN '$work/photos/member.jpg' ELSE '/bench/img' || i || '.jpg' END,
       '/bench', 100000 + i, 'image/jpeg', printf('%016X', i),
       strftime('%Y-%m-%dT%H:%M:%SZ', 1600000000 + i, 'unixepoch')
FROM n;
INSERT INTO virtual_directories (name, parent_id, share, password, created_at)
VALUES ('shared', 0, 'bench-key', 'bench-password', '2024-01-01T00:00:00Z');
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1000)
INSERT INTO virtual_files (parent_id, name, path, file_hash, created_at)
SELECT 1, 'img' || i || '.jpg', CASE WHEN i = 1 THEN '$work/photos/member.jpg' ELSE '/bench/img' || i || '.jpg' END,
       printf('%016X', i), strftime('%Y-%m-%dT%H:%M:%SZ', 1600000000 + i, 'unixepoch')
FROM n;
SQL

side="http://10.99.0.10:10246"
wait_for "$side/_ping"
auth="key=bench-key&password=bench-password"
[ "$(curl -fs "$side/endpoint/album/bench-key/count?password=bench-password")" = "1000" ] || { echo "album not seeded" >&2; exit 1; }
[ "$(curl -fs "$side/endpoint/utils/file?$auth&path=$work/photos/member.jpg" | wc -c)" = "$size" ] || { echo "member not served" >&2; exit 1; }

# The page's own rows, read by id once the album's kept order has chosen them.
page_sql='SELECT * FROM images WHERE id IN (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)'
echo "load average before: $(load_average)"
read -r ping_rps ping_p99 ping_cpu < <(measure_with_cpu "http://127.0.0.1:$port/_ping")
report_header
report "main server /_ping" "$ping_rps" "$ping_p99" "$ping_rps" - "$ping_cpu"
read -r rps p99 cpu < <(measure_with_cpu "$side/endpoint/album/bench-key/images?password=bench-password&limit=20&page=3")
report "side: album page (20 rows)" "$rps" "$p99" "$ping_rps" \
  "$(floor_ms "$work/bench.db" "$page_sql" $(seq 940 -1 921))" "$cpu"
read -r rps p99 cpu < <(measure_with_cpu "$side/endpoint/utils/file?$auth&path=$work/photos/member.jpg")
report "side: member read ($((size / 1000)) KB JPEG)" "$rps" "$p99" "$ping_rps" - "$cpu"
echo "load average after: $(load_average)"
