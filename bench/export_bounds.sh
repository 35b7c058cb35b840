#!/usr/bin/env bash
# Memory of shared-album exports that anyone on the network may ask for (not run by CI): callers
# ask for exports of four password-less albums of 4 photos of 96 megapixels (12000 x 8000 JPEG):
# the originals; PNG at their own size; JPEG at 8000 x 8000 (the largest picture size the bounds
# let through, stretched); PNG at 2000 x 1500, which the decoder reaches by shrinking while it
# reads; PNG at 5600 x 5600. The anchor is the program's resident memory when idle, in the same
# run; the figure is the highest resident memory sampled while the exports run. Goal: peak - idle
# under the exports' memory budget (512 MiB) in every round. The answers' statuses (200, 413
# refused before any work, 429 no slot) are printed too. Every caller on this machine is one
# caller (its uid) and the side server's port is one per machine, so the HTTP rounds run one
# export at a time; bench/export_memory_bench then runs four exports at once in one process,
# with and without the budget, over the same photos.
# Needs a release build (build/release/tesvani), sqlite3, curl, vips and ImageMagick.
#   bash bench/export_bounds.sh
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
source "$root/bench/wrk_common.sh"

work="$(mktemp -d)"
trap 'kill "${server_pid:-}" 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$work"' EXIT

members=4
budget_mib=512
mkdir -p "$work/photos"
convert -size 4000x2667 plasma:fractal -quality 92 "$work/small.jpg"
vips resize "$work/small.jpg" "$work/photos/p0.jpg[Q=90]" 3
rm "$work/small.jpg"
for i in $(seq 1 $((members - 1))); do ln "$work/photos/p0.jpg" "$work/photos/p$i.jpg"; done
echo "members: $(vipsheader "$work/photos/p0.jpg" | cut -d: -f2-), $(du -m "$work/photos/p0.jpg" | cut -f1) MB each"

start_server
sqlite3 "$work/bench.db" <<SQL
PRAGMA busy_timeout = 10000;
WITH RECURSIVE a(k) AS (SELECT 1 UNION ALL SELECT k + 1 FROM a WHERE k < 4)
INSERT INTO virtual_directories (name, parent_id, share, password, created_at)
SELECT 'open' || k, 0, 'open-key-' || k, NULL, '2024-01-01T00:00:00Z' FROM a;
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < $members - 1)
INSERT INTO virtual_files (parent_id, name, path, file_hash, created_at)
SELECT d.id, 'p' || i || '.jpg', '$work/photos/p' || i || '.jpg', printf('%016X', i), '2024-01-01T00:00:00Z'
FROM n, virtual_directories AS d;
SQL

rss_kb() { awk '/^VmRSS:/ {print $2}' "/proc/$server_pid/status"; }

# One answer's status and the first words of its body.
post_export() {
  local source="$1" album="$2" body="$3" out="$4"
  curl -s --interface "$source" -o "$out.body" -w '%{http_code}' -H 'Content-Type: application/json' \
    -d "$body" "$base/endpoint/album/open-key-$album/export" >"$out.status" || echo 000 >"$out.status"
}

echo "load average before: $(load_average)"
# Settled idle memory: a small export first, so that the encoders are loaded.
post_export 127.0.0.1 1 '{"id":[],"all":true,"size":{"width":64,"height":64},"mode":"fill","format":"png"}' "$work/warm"
[ "$(cat "$work/warm.status")" = 200 ] || { echo "no export: $(cat "$work/warm.body")" >&2; exit 1; }
post_export 127.0.0.1 1 '{"id":[],"all":true,"size":{"width":64,"height":64},"mode":"fill","format":"jpeg"}' "$work/warm"
sleep 1
idle="$(rss_kb)"

printf '%-36s %10s %10s %10s %7s  %s\n' round "idle (MiB)" "peak (MiB)" "peak-idle" "x idle" statuses
# One round: label, callers, the export's options (JSON members after "id" and "all").
round() {
  local label="$1" callers="$2" options="$3" pids=() peak="$idle" now statuses
  local body="{\"id\":[],\"all\":true$options}"
  for caller in $(seq 1 "$callers"); do
    post_export "127.0.0.$((caller + 1))" "$caller" "$body" "$work/r-$caller" &
    pids+=($!)
  done
  while kill -0 "${pids[@]}" 2>/dev/null; do
    now="$(rss_kb)"
    [ "$now" -gt "$peak" ] && peak="$now"
    sleep 0.02
  done
  wait "${pids[@]}" 2>/dev/null || true
  statuses="$(for caller in $(seq 1 "$callers"); do printf '%s ' "$(cat "$work/r-$caller.status")"; done)"
  awk -v i="$idle" -v p="$peak" -v l="$label" -v s="$statuses" -v b="$budget_mib" 'BEGIN {
    d = (p - i) / 1024; printf "%-36s %10.0f %10.0f %10.0f %7.2f  %s(goal < %d MiB: %s)\n",
      l, i / 1024, p / 1024, d, p / i, s, b, d < b ? "met" : "MISSED" }'
}
round "originals, four albums" 4 ''
round "PNG at own size, four albums" 4 ',"format":"png"'
echo "  refusal: $(head -c 220 "$work/r-1.body")"
round "8000x8000 JPEG, one album" 1 ',"size":{"width":8000,"height":8000},"mode":"fill","format":"jpeg"'
round "2000x1500 PNG, one album" 1 ',"size":{"width":2000,"height":1500},"mode":"contain","format":"png"'
round "5600x5600 PNG, one album" 1 ',"size":{"width":5600,"height":5600},"mode":"fill","format":"png"'
echo "  answer: $(head -c 220 "$work/r-1.body")"
echo "load average: $(load_average)"

side_by_side="$root/build/release/bench/export_memory_bench"
if [ ! -x "$side_by_side" ]; then
  cmake -S "$root" -B "$root/build/release" -DTESVANI_BUILD_BENCH=ON >/dev/null
  cmake --build "$root/build/release" --target export_memory_bench >/dev/null
fi
kill "$server_pid" 2>/dev/null || true
wait "$server_pid" 2>/dev/null || true
"$side_by_side" "$work/photos"
echo "load average after: $(load_average)"
