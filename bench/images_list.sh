#!/usr/bin/env bash
# Load test of the image list (not run by CI): requests per second and p99 latency at 8
# connections of 20-row pages of GET /api/images over 100,000 image rows (pages 0 and 2000, with
# and without deleted=false) and of the count, next to /_ping on the same server, each beside its
# statement's time in SQLite alone (the floor), and /api/authorized, which does nothing on the
# handler pool. Goal: each page >= 0.25 x /_ping, p99 <= 5 ms.
# Needs a release build (build/release/tesvani), wrk, sqlite3 and /usr/bin/python3.
#   bash bench/images_list.sh [seconds]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
seconds="${1:-10}"
rows=100000
connections=8
threads=4
work="$(mktemp -d)"
trap 'kill "${server_pid:-}" 2>/dev/null || true; rm -rf "$work"' EXIT

source "$root/bench/wrk_common.sh"
start_server

# The server has created the tables; the rows go in through the database file itself.
seed_images "$work/bench.db" "$rows"
count="$(curl -fs "$base/api/images/count")"
[ "$count" = "$rows" ] || { echo "seeded $count rows, expected $rows" >&2; exit 1; }

# The statements the routes run (the page's ids through the order index, then its rows).
columns="id,name,path,folder,size,width,height,mime,file_hash,rgba_hash,meta_hash,date_time,description,rating,keywords,tags,ocr,exif,extras,thumbnail,colors,quality,faces,camera,latitude,longitude,location,created_at,updated_at,deleted_at"
page_sql() {
  echo "SELECT $columns FROM images WHERE id IN (SELECT id FROM images$1 ORDER BY created_at DESC, id DESC LIMIT ? OFFSET ?) ORDER BY created_at DESC, id DESC"
}

echo "load average before: $(load_average)"
read -r ping_rps ping_p99 ping_cpu < <(measure_with_cpu "$base/_ping")
report_header
report "/_ping" "$ping_rps" "$ping_p99" "$ping_rps" - "$ping_cpu"
# A route that does nothing on the handler pool: what the hand-over to the pool alone allows.
read -r rps p99 cpu < <(measure_with_cpu "$base/api/authorized")
report "/api/authorized (no work, handler pool)" "$rps" "$p99" "$ping_rps" - "$cpu"
for target in "/api/images?limit=20 (page 0)|$base/api/images?limit=20|$(page_sql "")|20|0" \
              "/api/images?limit=20&page=2000|$base/api/images?limit=20&page=2000|$(page_sql "")|20|40000" \
              "same, deleted=false, page 0|$base/api/images?limit=20&deleted=false|$(page_sql " WHERE deleted_at IS NULL")|20|0" \
              "same, deleted=false, page 2000|$base/api/images?limit=20&deleted=false&page=2000|$(page_sql " WHERE deleted_at IS NULL")|20|40000" \
              "/api/images/count|$base/api/images/count|SELECT COUNT(*) FROM images"; do
  IFS='|' read -r label url sql params <<<"$target"
  read -r rps p99 cpu < <(measure_with_cpu "$url")
  # shellcheck disable=SC2086
  report "$label" "$rps" "$p99" "$ping_rps" "$(floor_ms "$work/bench.db" "$sql" ${params//|/ })" "$cpu"
done
echo "load average after: $(load_average)"
