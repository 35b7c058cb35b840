#!/usr/bin/env bash
# Load test of the image search, time-cluster and export routes (not run by CI) over 100,000
# images with 768-value embeddings and dates over three years. Prints requests per second and
# p99 at 1 and 64 connections next to /_ping on the same server for a 20-row feature search and
# the day time-cluster, then a 200-photo folder export next to `cp` of the same files. The
# anchors run in the same session: bench/images_search_bench times one bare vector-store search
# and one bare bucket GROUP BY on the same library.
# Goals: search p99 <= 5 ms at 1 connection and <= 1.5 x the bare search; time cluster <= 3 x
# the bare GROUP BY; export >= 0.5 x cp.
# Needs a release build (build/release: tesvani and images_search_bench), wrk, curl and python3.
#   bash bench/images_search.sh [seconds]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
seconds="${1:-10}"
work="$(mktemp -d)"
trap 'kill "${server_pid:-}" 2>/dev/null || true; rm -rf "$work"' EXIT

source "$root/bench/wrk_common.sh"
release="$root/build/release"
if [ ! -x "$release/bench/images_search_bench" ]; then
  cmake -S "$root" -B "$release" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTESVANI_BUILD_TESTS=OFF \
        -DTESVANI_BUILD_BENCH=ON >/dev/null
  cmake --build "$release" --target images_search_bench
fi

# `measure` with the given number of connections (and at most four threads).
measure_at() {
  connections="$1"
  threads=$(( connections < 4 ? connections : 4 ))
  shift
  measure "$@"
}

start_server

# 100,000 images, one embedding each, dates spread over three years; 200 photo files for the
# export (random bytes: an export without options copies files without decoding them).
mkdir -p "$work/photos"
python3 - "$work/bench.db" "$work/photos" <<'PY'
import os, random, sqlite3, sys, time
db, photos = sys.argv[1], sys.argv[2]
random.seed(7)
con = sqlite3.connect(db, timeout=30)
rows, vectors = [], []
start = 1609459200  # 2021-01-01
for i in range(1, 100001):
    h = "%016X" % i
    path = os.path.join(photos, "p%03d.jpg" % i) if i <= 200 else "/bench/%d/img%d.jpg" % (i % 100, i)
    when = start + (i * 946) % (3 * 365 * 86400)
    rows.append(("img%d.jpg" % i, path, os.path.dirname(path), 100000 + i, "image/jpeg", h,
                 "2024-01-01T00:00:00Z", time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(when))))
    vectors.append((h, "[" + ",".join("%.3f" % random.gauss(0, 1) for _ in range(768)) + "]", "image"))
con.executemany("INSERT INTO images (name, path, folder, size, mime, file_hash, created_at, date_time) "
                "VALUES (?, ?, ?, ?, ?, ?, ?, ?)", rows)
con.executemany("INSERT INTO embeddings (file_hash, vector, type) VALUES (?, ?, ?)", vectors)
con.commit()
for i in range(1, 201):
    with open(os.path.join(photos, "p%03d.jpg" % i), "wb") as f:
        f.write(os.urandom(2_000_000))
PY
[ "$(curl -fs "$base/api/images/count")" = "100000" ] || { echo "images not seeded" >&2; exit 1; }

query="$(python3 -c 'import random; random.seed(3); print("[" + ",".join("%.4f" % random.gauss(0, 1) for _ in range(768)) + "]")')"
cat >"$work/search.lua" <<LUA
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
wrk.body = '{"features":$query,"max":20}'
LUA
# The first search loads the store from the database.
curl -fs -X POST -H 'Content-Type: application/json' -d "{\"features\":$query,\"max\":20}" \
  "$base/api/images/items/similarity/feature" >/dev/null

printf '%-36s %12s %10s %8s\n' "target" "requests/s" "p99 (ms)" "x ping"
for connections in 1 64; do
  read -r ping_rps ping_p99 < <(measure_at "$connections" "$base/_ping")
  printf '%-36s %12s %10s %8s\n' "/_ping ($connections)" "$ping_rps" "$ping_p99" "1"
  read -r rps p99 < <(measure_at "$connections" "$base/api/images/items/similarity/feature" -s "$work/search.lua")
  printf '%-36s %12s %10s %8s\n' "feature search, 20 rows ($connections)" "$rps" "$p99" \
    "$(awk -v a="$rps" -v b="$ping_rps" 'BEGIN {printf "%.3f", a / b}')"
  [ "$connections" = 1 ] && search_p99="$p99"
  read -r rps p99 < <(measure_at "$connections" "$base/api/images/cluster/time?group_by=d")
  printf '%-36s %12s %10s %8s\n' "day time-cluster ($connections)" "$rps" "$p99" \
    "$(awk -v a="$rps" -v b="$ping_rps" 'BEGIN {printf "%.3f", a / b}')"
  [ "$connections" = 1 ] && cluster_p99="$p99"
done

# Anchors on the same library, in this session.
anchors="$(TESVANI_WORK_DIR="$work" TESVANI_BENCH_DB="$work/bench.db" "$release/bench/images_search_bench" \
             --benchmark_format=csv 2>/dev/null)"
bare_search="$(awk -F, '/BM_BareVectorSearch20/ {print $3}' <<<"$anchors")"
bare_group="$(awk -F, '/BM_BareDayBucketGroupBy/ {print $3}' <<<"$anchors")"
printf 'search p99 at 1 connection %s ms; bare search %s ms; ratio %s (goal <= 1.5, p99 <= 5 ms)\n' \
  "$search_p99" "$bare_search" "$(awk -v a="$search_p99" -v b="$bare_search" 'BEGIN {printf "%.2f", a / b}')"
printf 'time cluster p99 at 1 connection %s ms; bare GROUP BY %s ms; ratio %s (goal <= 3)\n' \
  "$cluster_p99" "$bare_group" "$(awk -v a="$cluster_p99" -v b="$bare_group" 'BEGIN {printf "%.2f", a / b}')"

# Export of the 200 photos (ids 1 to 200) next to cp of the same files; best of five each.
ids="$(python3 -c 'print(list(range(1, 201)))')"
best_export=999999; best_cp=999999
for run in 1 2 3 4 5; do
  rm -rf "$work/out" "$work/cp"; mkdir -p "$work/cp"
  sync
  t="$(curl -fs -o /dev/null -w '%{time_total}' -X POST -H 'Content-Type: application/json' \
        -d "{\"id\":$ids,\"to\":\"$work/out\"}" "$base/api/images/export")"
  best_export="$(awk -v a="$t" -v b="$best_export" 'BEGIN {print (a < b ? a : b)}')"
  start="$(date +%s.%N)"; cp "$work"/photos/*.jpg "$work/cp/"; end="$(date +%s.%N)"
  best_cp="$(awk -v s="$start" -v e="$end" -v b="$best_cp" 'BEGIN {t = e - s; print (t < b ? t : b)}')"
done
[ "$(ls "$work/out" | wc -l)" = 200 ] || { echo "export wrote $(ls "$work/out" | wc -l) files" >&2; exit 1; }
printf 'export of 200 photos %.1f ms; cp %.1f ms; speed ratio %s (goal >= 0.5)\n' \
  "$(awk -v t="$best_export" 'BEGIN {print t * 1000}')" "$(awk -v t="$best_cp" 'BEGIN {print t * 1000}')" \
  "$(awk -v a="$best_cp" -v b="$best_export" 'BEGIN {printf "%.2f", a / b}')"
