#!/usr/bin/env bash
# Load test of the people and folder routes (not run by CI), over 100,000 images, 10,000 faces
# with 512-value vectors, 500 persons and 50 folders, at 8 connections next to /_ping on the
# same server and beside each statement's time in SQLite alone (the floor): requests per second
# and p99 of a 20-row GET /api/persons, GET /api/folders and GET /api/faces (goal: >= 0.25 x
# /_ping, p99 <= 5 ms each), and of POST /api/persons/one/by_face (goal: >= 0.1 x /_ping).
# Then the start-up pre-read of the folder trees over a tree of 100,000 files next to
# `find -type f` on the same tree (goal: <= 3 x its time).
# Needs a release build (build/release/tesvani), wrk and /usr/bin/python3.
#   bash bench/people_folders.sh [seconds]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
seconds="${1:-10}"
connections=8
threads=4
work="$(mktemp -d)"
trap 'kill "${server_pid:-}" 2>/dev/null || true; rm -rf "$work"' EXIT

source "$root/bench/wrk_common.sh"

stop_server() {
  kill "$server_pid"
  wait "$server_pid" 2>/dev/null || true
  server_pid=""
}

# A tree of 100 folders of 1,000 files each for the pre-read.
tree="$work/tree"
/usr/bin/python3 - "$tree" <<'PY'
import os, sys
root = sys.argv[1]
for d in range(100):
    folder = os.path.join(root, f"d{d:03}")
    os.makedirs(folder)
    for f in range(1000):
        open(os.path.join(folder, f"img{f:04}.jpg"), "wb").close()
PY

start_server
# The server has created the tables; the rows go in through the database file.
/usr/bin/python3 - "$work/bench.db" "$tree" <<'PY'
import json, math, sqlite3, sys
db = sqlite3.connect(sys.argv[1], timeout=10)
tree = sys.argv[2]
stamp = lambda i: f"2024-01-01T00:{(i // 60) % 60:02}:{i % 60:02}Z"
def vector(seed):
    return json.dumps([round(math.sin(seed * 0.7 + k * 0.13), 5) for k in range(512)])
db.executemany(
    "INSERT INTO images (name, path, folder, size, mime, file_hash, created_at) VALUES (?, ?, ?, 1, 'image/jpeg', ?, ?)",
    ((f"img{i}.jpg", f"/bench/f{i % 50}/img{i}.jpg", f"/bench/f{i % 50}", f"{i:016X}", stamp(i)) for i in range(100000)))
db.executemany(
    "INSERT INTO persons (name, faces, images, features, created_at) VALUES (?, 20, 20, ?, ?)",
    ((f"person {p}", vector(p), stamp(p)) for p in range(500)))
db.executemany(
    "INSERT INTO faces (path, person_id, features, b_box, file_hash, face_hash, rgba_hash, created_at) "
    "VALUES (?, ?, ?, '{}', ?, ?, '', ?)",
    ((f"/cache/face/{i}.webp", i % 500 + 1, vector(i % 500 + 0.01 * (i // 500)), f"{i * 10:016X}", f"face{i}", stamp(i))
     for i in range(10000)))
folders = [(f"f{i}", f"/bench/f{i}", stamp(i)) for i in range(49)] + [("tree", tree, stamp(49))]
db.executemany("INSERT INTO folders (name, path, created_at) VALUES (?, ?, ?)", folders)
db.commit()
with open(sys.argv[1] + ".query.json", "w") as out:
    json.dump({"features": json.loads(vector(123))}, out)
PY
[ "$(curl -fs "$base/api/persons/count")" = "500" ] || { echo "persons not seeded" >&2; exit 1; }
[ "$(curl -fs "$base/api/folders/count")" = "50" ] || { echo "folders not seeded" >&2; exit 1; }

cat >"$work/by_face.lua" <<LUA
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
local f = io.open("$work/bench.db.query.json")
wrk.body = f:read("*a")
f:close()
LUA

persons_sql='SELECT "id", "name", "face", "faces", "images", "description", "auto", "created_at", "updated_at", "deleted_at" FROM persons ORDER BY "created_at" DESC LIMIT ? OFFSET ?'
folders_sql='SELECT * FROM folders ORDER BY "created_at" DESC LIMIT ? OFFSET ?'
faces_sql='SELECT * FROM faces ORDER BY "created_at" DESC LIMIT ? OFFSET ?'
by_face_sql='SELECT * FROM persons WHERE id = ?'

echo "load average before: $(load_average)"
read -r ping_rps ping_p99 ping_cpu < <(measure_with_cpu "$base/_ping")
report_header
report "/_ping" "$ping_rps" "$ping_p99" "$ping_rps" - "$ping_cpu"
for target in "GET /api/persons (20 rows)|$base/api/persons?limit=20&page=3|$persons_sql|20 60" \
              "GET /api/folders (20 rows)|$base/api/folders?limit=20&page=1|$folders_sql|20 20" \
              "GET /api/faces (20 rows)|$base/api/faces?limit=20&page=3|$faces_sql|20 60" \
              "POST /api/persons/one/by_face|$base/api/persons/one/by_face|$by_face_sql|124|-s $work/by_face.lua"; do
  IFS='|' read -r label url sql params extra <<<"$target"
  # shellcheck disable=SC2086
  read -r rps p99 cpu < <(measure_with_cpu "$url" $extra)
  # shellcheck disable=SC2086
  report "$label" "$rps" "$p99" "$ping_rps" "$(floor_ms "$work/bench.db" "$sql" $params)" "$cpu"
done
echo "load average after: $(load_average)"

# The pre-read runs at start-up: restart over the seeded folders, with the page cache warm for
# both sides.
find "$tree" -type f >/dev/null
started="$(date +%s.%N)"
files="$(find "$tree" -type f | wc -l)"
find_seconds="$(awk -v a="$started" -v b="$(date +%s.%N)" 'BEGIN {printf "%.3f", b - a}')"
stop_server
start_server
for _ in $(seq 1 600); do grep -q 'pre_read_dir_trees\.' "$work/server.log" && break; sleep 0.1; done
took="$(sed -n 's/.*pre_read_dir_trees.success, take: \([0-9.]*\)s.*/\1/p' "$work/server.log" | tail -1)"
[ -n "$took" ] || { echo "no pre-read record:" >&2; grep pre_read "$work/server.log" >&2; exit 1; }
grep -o '文件统计.*' "$work/server.log" | tail -1
printf '%-40s %12s\n' "find -type f ($files files), s" "$find_seconds"
printf '%-40s %12s %8s\n' "pre-read of the folder trees, s" "$took" \
  "$(awk -v a="$took" -v b="$find_seconds" 'BEGIN {printf "%.2f", a / b}')"
