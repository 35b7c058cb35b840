# Shared by the load-test scripts: sourced, not run. Sets `binary` to the release build (built
# when missing) and gives the helpers below; `threads` and `connections` are the caller's
# (TESVANI_BENCH_CONNECTIONS overrides the connections).
binary="$root/build/release/tesvani"
if [ ! -x "$binary" ]; then
  cmake -S "$root" -B "$root/build/release" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTESVANI_BUILD_TESTS=OFF >/dev/null
  cmake --build "$root/build/release" --target tesvani
fi

connections="${TESVANI_BENCH_CONNECTIONS:-${connections:-8}}"

free_port() { /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_for() { for _ in $(seq 1 300); do curl -fs "$1" >/dev/null 2>&1 && return 0; sleep 0.1; done; echo "no answer from $1" >&2; exit 1; }

# Prints "requests/s p99-in-ms" of `wrk` on a URL; further wrk arguments (a script) follow it.
measure() {
  local url="$1" out rps p99
  shift
  out="$(wrk -t"$threads" -c"$connections" -d"${seconds}s" --latency "$@" "$url")"
  rps="$(awk '/Requests\/sec/ {print $2}' <<<"$out")"
  p99="$(awk '$1 == "99%" {v=$2; if (v ~ /us$/) {sub(/us$/, "", v); v/=1000} else if (v ~ /ms$/) {sub(/ms$/, "", v)} else if (v ~ /s$/) {sub(/s$/, "", v); v*=1000} print v}' <<<"$out")"
  echo "$rps $p99"
}

# As `measure`, followed by the server's processor time per request in microseconds (user and
# system time of `$server_pid` over the run, every thread, divided by the requests): unlike the
# rate, it barely moves with the load other programs put on the machine.
measure_with_cpu() {
  local url="$1" out rps p99 before after requests
  shift
  before="$(awk '{print $14 + $15}' "/proc/$server_pid/stat")"
  out="$(wrk -t"$threads" -c"$connections" -d"${seconds}s" --latency "$@" "$url")"
  after="$(awk '{print $14 + $15}' "/proc/$server_pid/stat")"
  rps="$(awk '/Requests\/sec/ {print $2}' <<<"$out")"
  p99="$(awk '$1 == "99%" {v=$2; if (v ~ /us$/) {sub(/us$/, "", v); v/=1000} else if (v ~ /ms$/) {sub(/ms$/, "", v)} else if (v ~ /s$/) {sub(/s$/, "", v); v*=1000} print v}' <<<"$out")"
  requests="$(awk '/requests in/ {print $1}' <<<"$out")"
  echo "$rps $p99 $(awk -v a="$before" -v b="$after" -v n="$requests" -v hz="$(getconf CLK_TCK)" \
    'BEGIN {printf "%.0f", (b - a) * 1e6 / hz / n}')"
}

# Starts the program on a free port over `$work` (watcher off); sets `port`, `base`, `server_pid`.
start_server() {
  port="$(free_port)"
  TESVANI_WORK_DIR="$work" TESVANI_DATABASE_URL="sqlite://$work/bench.db" TESVANI_DISABLE_WATCH=1 \
    TESVANI_SERVER_PORT="$port" "$binary" >"$work/server.log" 2>&1 &
  server_pid=$!
  base="http://127.0.0.1:$port"
  wait_for "$base/_ping"
}

# Prints the milliseconds one run of a statement takes in SQLite alone, fetching every row
# (the floor of a route that runs it): a loop of the prepared statement over about a second.
#   floor_ms DB SQL [PARAM...]
floor_ms() {
  /usr/bin/python3 - "$@" <<'PY'
import sqlite3, sys, time
db = sqlite3.connect(f"file:{sys.argv[1]}?mode=ro", uri=True, check_same_thread=False)
sql, params = sys.argv[2], [int(p) if p.lstrip("-").isdigit() else p for p in sys.argv[3:]]
for _ in range(20):
    db.execute(sql, params).fetchall()
runs, start = 0, time.perf_counter()
while time.perf_counter() - start < 1.0:
    db.execute(sql, params).fetchall()
    runs += 1
print(f"{(time.perf_counter() - start) * 1000 / runs:.3f}")
PY
}

# Adds ROWS image rows to the database file DB through SQLite itself (the server has made the
# tables): 100 folders, 4000 x 3000 JPEGs, one second apart.
#   seed_images DB ROWS
seed_images() {
  sqlite3 "$1" >/dev/null <<SQL
PRAGMA busy_timeout = 10000;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < $2)
INSERT INTO images (name, path, folder, size, width, height, mime, file_hash, keywords,
                    created_at)
SELECT 'img' || i || '.jpg', '/bench/' || (i % 100) || '/img' || i || '.jpg',
       '/bench/' || (i % 100), 100000 + i, 4000, 3000, 'image/jpeg', printf('%016x', i),
       'sea;beach', strftime('%Y-%m-%dT%H:%M:%SZ', 1600000000 + i, 'unixepoch')
FROM n;
SQL
}

# The one-minute load average of the machine.
load_average() { cut -d' ' -f1 /proc/loadavg; }

# One table row: label, requests/s, p99, the ratio to the anchor's requests/s, the floor and the
# server's processor time per request.
report_header() {
  printf '%-46s %12s %10s %8s %10s %12s\n' "target ($connections connections)" "requests/s" "p99 (ms)" "x ping" "floor (ms)" "cpu/req (us)"
}
report() {
  local label="$1" rps="$2" p99="$3" anchor="$4" floor="${5:--}" cpu="${6:--}"
  printf '%-46s %12s %10s %8s %10s %12s\n' "$label" "$rps" "$p99" \
    "$(awk -v a="$rps" -v b="$anchor" 'BEGIN {printf "%.3f", a / b}')" "$floor" "$cpu"
}
