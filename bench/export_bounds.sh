#!/usr/bin/env bash
# Memory of shared-album exports that anyone on the network may ask for (not run by CI): four
# callers, each from an address of its own, ask at once for large exports of password-less
# albums of 8 photos of 12 megapixels (every member, stretched): the largest picture size the
# bounds let through (8000x8000) of one album as PNG, the same from four albums, and half that
# picture size from four albums as JPEG. The anchor is the program's resident memory when idle,
# in the same run; the figure is the highest resident memory sampled while the exports run.
# Goal: peak - idle < 1 GiB in every round. The answers' statuses (200 or 429) and the refusal
# of the 16384x16384 PNG export that once took 2.77 GiB are printed too.
# Needs a release build (build/release/tesvani), sqlite3, curl and ImageMagick.
#   bash bench/export_bounds.sh
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
source "$root/bench/wrk_common.sh"

work="$(mktemp -d)"
trap 'kill "${server_pid:-}" 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$work"' EXIT

members=8
mkdir -p "$work/photos"
convert -size 4000x3000 plasma:fractal -quality 92 "$work/photos/p0.jpg"
for i in $(seq 1 $((members - 1))); do cp "$work/photos/p0.jpg" "$work/photos/p$i.jpg"; done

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
huge='{"id":[],"all":true,"size":{"width":16384,"height":16384},"mode":"fill","format":"png"}'
post_export 127.0.0.1 1 "$huge" "$work/huge"
echo "16384x16384 PNG export: $(cat "$work/huge.status") $(head -c 120 "$work/huge.body")"

# Settled idle memory: a small export first, so that the encoders are loaded.
post_export 127.0.0.1 1 '{"id":[],"all":true,"size":{"width":64,"height":64},"mode":"fill","format":"jpeg"}' "$work/warm"
[ "$(cat "$work/warm.status")" = 200 ] || { echo "no export: $(cat "$work/warm.body")" >&2; exit 1; }
sleep 1
idle="$(rss_kb)"

printf '%-34s %10s %10s %10s %7s  %s\n' round "idle (MiB)" "peak (MiB)" "peak-idle" "x idle" statuses
# One round: label, whether each caller asks another album, picture edge, format.
round() {
  local label="$1" spread="$2" edge="$3" format="$4" pids=() peak="$idle" now statuses
  local body="{\"id\":[],\"all\":true,\"size\":{\"width\":$edge,\"height\":$edge},\"mode\":\"fill\",\"format\":\"$format\"}"
  for caller in 1 2 3 4; do
    post_export "127.0.0.$((caller + 1))" "$([ "$spread" = yes ] && echo "$caller" || echo 1)" "$body" "$work/r-$caller" &
    pids+=($!)
  done
  while kill -0 "${pids[@]}" 2>/dev/null; do
    now="$(rss_kb)"
    [ "$now" -gt "$peak" ] && peak="$now"
    sleep 0.02
  done
  wait "${pids[@]}" 2>/dev/null || true
  statuses="$(for caller in 1 2 3 4; do printf '%s ' "$(cat "$work/r-$caller.status")"; done)"
  awk -v i="$idle" -v p="$peak" -v l="$label" -v s="$statuses" 'BEGIN {
    d = (p - i) / 1024; printf "%-34s %10.0f %10.0f %10.0f %7.2f  %s(goal < 1024 MiB: %s)\n",
      l, i / 1024, p / 1024, d, p / i, s, d < 1024 ? "met" : "MISSED" }'
}
round "one album, 8000x8000 PNG" no 8000 png
round "four albums, 8000x8000 PNG" yes 8000 png
round "four albums, 5600x5600 JPEG" yes 5600 jpeg
echo "load average after: $(load_average)"
