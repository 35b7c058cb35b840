#!/usr/bin/env bash
# Start-up time, resident memory and the first pass over a new folder (not run by CI), each row
# next to its anchor from the same run:
#   1. start to the first answer of /_ping over 100,000 image rows (median of 5 starts), next to
#      the same program on an empty library; goal <= 300 ms.
#   2. resident memory 30 s after that start, idle, next to the empty library; goal <= 120 MB.
#   3. 1,000 photos of 1600 x 1200 (or of 4000 x 3000 with megapixels 12) added as a folder
#      (POST /api/folders) with the program held to CORES cores (taskset; "all" for every core):
#      the time until every photo is listed, next to one `exiftool -json -n` process over the
#      folder on the same cores (goal <= 1.0 x), and until every photo has its thumbnail, next to
#      `vipsthumbnail -s 144` over the same folder with one process per core on the same cores;
#      goal <= 1.5 x. The time until the pass has ended (every step done) is printed beside it,
#      with the program's processor time.
#   4. resident memory 30 s after that pass, idle, and the peak of the run (VmHWM); goals <= 400 MB
#      idle, <= 1 GiB peak up to 8 cores and <= 1.5 GiB beyond. With TESVANI_BENCH_OLD_BINARY=PATH
#      that build's pass runs first over the same folder, and its pass time and peak are printed
#      beside the program's (goal: pass <= 1.1 x). Either binary's folder must hold the inference
#      runtime (libonnxruntime.so, as the build folder does): a pass in which no photo's text was
#      read ends the run.
# The models are the built-in ones (text detector and recogniser, face embedder); with
# TESVANI_BENCH_WEIGHTS=DIR the .onnx files of DIR go into the work folder's weights folder too.
# Needs a release build (build/release/tesvani), sqlite3, vips, vipsthumbnail, exiftool, taskset
# and dbus-daemon.
# `rows` is all, start (rows 1 and 2) or pass (rows 3 and 4); PHOTOS sets the folder's size.
#   bash bench/library_footprint.sh [cores] [rows] [megapixels]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cores="${1:-4}"
[ "$cores" != all ] || cores="$(nproc)"
part="${2:-all}"
megapixels="${3:-2}"
case "$megapixels" in
  2) width=1600 height=1200 ;;
  12) width=4000 height=3000 ;;
  *) echo "megapixels: 2 or 12" >&2; exit 2 ;;
esac
rows=100000
photos="${PHOTOS:-1000}"
idle_seconds=30
work="$(mktemp -d)"
bus_pid=""
trap 'kill "${server_pid:-}" 2>/dev/null || true; [ -z "$bus_pid" ] || kill "$bus_pid" 2>/dev/null || true; rm -rf "$work"' EXIT
trap 'exit 1' INT TERM

threads=1
source "$root/bench/wrk_common.sh"

# A bus of its own, so that no other running instance takes the start over.
# The forked daemon keeps the pipe open: read its two lines, not to the end.
exec 3< <(dbus-daemon --session --fork --print-address=1 --print-pid=1)
read -r bus_address <&3
read -r bus_pid <&3
exec 3<&-
export DBUS_SESSION_BUS_ADDRESS="$bus_address"
unset DISPLAY WAYLAND_DISPLAY
export TESVANI_DISABLE_WATCH=1

# Starts the program on library folder $1 (optionally under `taskset -c $2`); sets `server_pid`,
# `base` and `started_ms` (from the spawn to the first 200 of /_ping).
start_program() {
  local library="$1" cpus="${2:-}" prefix=()
  mkdir -p "$library/home"
  port="$(free_port)"
  base="http://127.0.0.1:$port"
  [ -z "$cpus" ] || prefix=(taskset -c "$cpus")
  read -r started_ms server_pid < <(
    HOME="$library/home" XDG_DATA_HOME="$library/home/share" TESVANI_WORK_DIR="$library" \
    TESVANI_DATABASE_URL="sqlite://$library/library.db" TESVANI_SERVER_PORT="$port" \
    /usr/bin/python3 - "$port" "$library/program.log" "${prefix[@]}" "$binary" <<'PY'
import socket, subprocess, sys, time
port, log, command = int(sys.argv[1]), sys.argv[2], sys.argv[3:]
request = f"GET /_ping HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nConnection: close\r\n\r\n".encode()
start = time.perf_counter()
program = subprocess.Popen(command, stdout=open(log, "ab"), stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
while True:
    if program.poll() is not None:
        sys.exit(f"the program ended before it answered (see {log})")
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
            s.sendall(request)
            if s.recv(64).startswith(b"HTTP/1.1 200"):
                break
    except OSError:
        pass
    time.sleep(0.0005)
print(f"{(time.perf_counter() - start) * 1000:.1f} {program.pid}")
PY
  )
}

stop_program() {
  kill "$server_pid"
  while kill -0 "$server_pid" 2>/dev/null; do sleep 0.05; done
  server_pid=""
}

rss_mb() { awk '/^VmRSS/ {printf "%.1f", $2 / 1024}' "/proc/$server_pid/status"; }
peak_mb() { awk '/^VmHWM/ {printf "%.1f", $2 / 1024}' "/proc/$server_pid/status"; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", a / b}'; }
median() { sort -n | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }
verdict() { awk -v a="$1" -v g="$2" 'BEGIN {print (a <= g ? "met" : "MISSED")}'; }

# Five starts of each library, taking turns so that both meet the same load; sets the median
# start-up in ms of each (`empty_ms`, `big_ms`).
starts() {
  local empty_times=() big_times=()
  for _ in 1 2 3 4 5; do
    start_program "$empty"; empty_times+=("$started_ms"); stop_program
    start_program "$big"; big_times+=("$started_ms"); stop_program
  done
  empty_ms="$(printf '%s\n' "${empty_times[@]}" | median)"
  big_ms="$(printf '%s\n' "${big_times[@]}" | median)"
}

# The resident memory of library $1 `idle_seconds` after its start.
idle_rss() {
  start_program "$1"
  sleep "$idle_seconds"
  rss_mb
  stop_program
}

# Libraries: an empty one and one of 100,000 image rows (written through the database file once
# the program has created the tables).
empty="$work/empty"
big="$work/big"
start_program "$empty"; stop_program
start_program "$big"; stop_program
sqlite3 "$big/library.db" >/dev/null <<SQL
PRAGMA busy_timeout = 10000;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < $rows)
INSERT INTO images (name, path, folder, size, width, height, mime, file_hash, meta_hash, rgba_hash,
                    colors, keywords, created_at)
SELECT 'img' || i || '.jpg', '/bench/' || (i % 100) || '/img' || i || '.jpg',
       '/bench/' || (i % 100), 100000 + i, 4000, 3000, 'image/jpeg', printf('%016x', i),
       printf('m%015x', i), printf('r%015x', i), '["#112233"]', 'sea;beach',
       strftime('%Y-%m-%dT%H:%M:%SZ', 1600000000 + i, 'unixepoch')
FROM n;
SQL

if [ "$part" != pass ]; then
echo "load average before: $(load_average)"
starts
echo "load average after the starts: $(load_average)"
empty_rss="$(idle_rss "$empty")"
big_rss="$(idle_rss "$big")"
echo "load average after the idle waits: $(load_average)"
printf '%-58s %10s %12s %8s %s\n' "row" "figure" "anchor" "ratio" "goal"
printf '%-58s %8s ms %9s ms %8s %s\n' "start to first /_ping, $rows images (anchor: empty)" \
  "$big_ms" "$empty_ms" "$(ratio "$big_ms" "$empty_ms")" "<= 300 ms: $(verdict "$big_ms" 300)"
printf '%-58s %8s MB %9s MB %8s %s\n' "resident ${idle_seconds} s after start, $rows images (anchor: empty)" \
  "$big_rss" "$empty_rss" "$(ratio "$big_rss" "$empty_rss")" "<= 120 MB: $(verdict "$big_rss" 120)"
fi
[ "$part" != start ] || exit 0

# The folder: crops of one noisy gradient at distinct offsets, so that every photo differs.
folder="$work/photos"
mkdir -p "$folder"
(
  cd "$work"
  vips gaussnoise noise.v $((width + 1600)) $((height + 1200)) --sigma 15
  vips xyz xyz.v $((width + 1600)) $((height + 1200))
  vips extract_band xyz.v x.v 0
  vips linear x.v ramp.v 0.08 0
  vips add noise.v ramp.v sum.v
  vips bandjoin "sum.v noise.v ramp.v" rgb.v
  vips cast rgb.v cast.v uchar
  vips copy cast.v base.v --interpretation srgb
)
seq 0 $((photos - 1)) | xargs -P "$(nproc)" -I{} sh -c \
  'vips crop "$1/base.v" "$2/IMG_$(printf %04d "$3").jpg[Q=90]" $(( $3 * 37 % 1600 )) $(( $3 * 53 % 1200 )) $4 $5' \
  _ "$work" "$folder" {} "$width" "$height"
# Camera fields and a position, as a phone writes them: the place index is then built by the pass.
exiftool -q -overwrite_original -Make=Canon -Model="EOS R5" -DateTimeOriginal="2021:07:04 18:30:00" \
  -GPSLatitude=39.9 -GPSLatitudeRef=N -GPSLongitude=116.4 -GPSLongitudeRef=E "$folder"
cpus="0-$((cores - 1))"

# The anchor: vipsthumbnail over the folder, one process per core on the same cores (cold output
# folder, warm page cache for both).
cat "$folder"/*.jpg >/dev/null
mkdir -p "$work/vipsthumbs"
anchor_start=$(date +%s%N)
ls "$folder"/*.jpg | taskset -c "$cpus" xargs -P "$cores" -n 20 vipsthumbnail -s 144 -o "$work/vipsthumbs/%s.webp[Q=90]"
anchor_s=$(awk -v n=$(( $(date +%s%N) - anchor_start )) 'BEGIN {printf "%.2f", n / 1e9}')
# The listing's anchor: one exiftool process over the folder (its start paid once).
exiftool_start=$(date +%s%N)
taskset -c "$cpus" exiftool -json -n "$folder" >/dev/null
exiftool_s=$(awk -v n=$(( $(date +%s%N) - exiftool_start )) 'BEGIN {printf "%.2f", n / 1e9}')

# One pass of the program $1 over the folder, in a library of its own; sets listed_s, thumbs_s,
# done_s, cpu_s, pass_rss and pass_peak.
run_pass() {
  local program="$1" pass="$work/pass.$2"
  binary="$program"
  start_program "$pass" "$cpus"
  if [ -n "${TESVANI_BENCH_WEIGHTS:-}" ]; then
    mkdir -p "$pass/weights"
    cp "$TESVANI_BENCH_WEIGHTS"/*.onnx "$pass/weights/"
  fi
  echo "load average before the pass ($2): $(load_average)"
  local pass_start
  pass_start=$(date +%s%N)
  curl -fs -X POST -H 'Content-Type: application/json' \
    -d "{\"name\":\"photos\",\"path\":\"$folder\"}" "$base/api/folders" >/dev/null
  thumbs() { find "$pass/cache/thumb" -name '*.webp.ext' 2>/dev/null | wc -l; }
  listed() {
    local n
    n="$(sqlite3 "$pass/library.db" "PRAGMA busy_timeout = 10000; SELECT count(*) FROM images" 2>/dev/null | tail -1 || true)"
    echo "${n:-0}"
  }
  while [ "$(listed)" -lt "$photos" ]; do
    kill -0 "$server_pid" || { echo "the program ended during the pass:" >&2; tail -30 "$pass/program.log" >&2; exit 1; }
    sleep 0.1
  done
  listed_s=$(awk -v n=$(( $(date +%s%N) - pass_start )) 'BEGIN {printf "%.2f", n / 1e9}')
  while [ "$(thumbs)" -lt "$photos" ]; do
    kill -0 "$server_pid" || { echo "the program ended during the pass:" >&2; tail -30 "$pass/program.log" >&2; exit 1; }
    sleep 0.1
  done
  thumbs_s=$(awk -v n=$(( $(date +%s%N) - pass_start )) 'BEGIN {printf "%.2f", n / 1e9}')
  while [ "$(sqlite3 "$pass/library.db" "PRAGMA busy_timeout = 10000; SELECT value FROM kv WHERE key = 'task_tracking'" | tail -1)" != "false" ]; do
    kill -0 "$server_pid" || { echo "the program ended during the pass:" >&2; tail -30 "$pass/program.log" >&2; exit 1; }
    sleep 0.1
  done
  done_s=$(awk -v n=$(( $(date +%s%N) - pass_start )) 'BEGIN {printf "%.2f", n / 1e9}')
  cpu_s=$(awk '{printf "%.1f", ($14 + $15) / '"$(getconf CLK_TCK)"'}' "/proc/$server_pid/stat")
  # A binary without the inference runtime beside it runs no model: its pass is no measure.
  local text_read
  text_read="$(sqlite3 "$pass/library.db" "PRAGMA busy_timeout = 10000; SELECT count(ocr) FROM images" | tail -1)"
  if [ "${text_read:-0}" -eq 0 ]; then
    echo "the text models read none of the photos ($2): no measure; the program's log ends:" >&2
    tail -30 "$pass/program.log" >&2
    exit 1
  fi
  echo "load average after the pass ($2): $(load_average)"
  sleep "$idle_seconds"
  pass_rss=$(rss_mb)
  pass_peak=$(peak_mb)
  echo "load average after the idle wait ($2): $(load_average)"
  stop_program
  rm -rf "$pass"
}

# The peak's goal scales with the machine: 1 GiB up to 8 cores, 1.5 GiB beyond.
peak_goal=1024
[ "$cores" -le 8 ] || peak_goal=1536
program="$binary"
# TESVANI_BENCH_OLD_BINARY: an earlier build, its pass run first over the same folder (the anchor).
if [ -n "${TESVANI_BENCH_OLD_BINARY:-}" ]; then
  run_pass "$TESVANI_BENCH_OLD_BINARY" old
  old_done_s="$done_s" old_cpu_s="$cpu_s" old_peak="$pass_peak"
fi
run_pass "$program" new
printf '%-58s %9s s %10s s %8s %s\n' "$photos photos of $width x $height until every one is listed, $cores cores" \
  "$listed_s" "$exiftool_s" "$(ratio "$listed_s" "$exiftool_s")" "<= 1.0: $(verdict "$(ratio "$listed_s" "$exiftool_s")" 1.0)"
printf '%-58s %9s s %10s s %8s %s\n' "$photos photos until every thumbnail is there, $cores cores" \
  "$thumbs_s" "$anchor_s" "$(ratio "$thumbs_s" "$anchor_s")" "<= 1.5: $(verdict "$(ratio "$thumbs_s" "$anchor_s")" 1.5)"
if [ -n "${old_done_s:-}" ]; then
  printf '%-58s %9s s %10s s %8s %s\n' "the same pass until it ended, beside the earlier build's" \
    "$done_s" "$old_done_s" "$(ratio "$done_s" "$old_done_s")" \
    "<= 1.1: $(verdict "$(ratio "$done_s" "$old_done_s")" 1.1) (processor time ${cpu_s} s; ${old_cpu_s} s)"
  printf '%-58s %8s MB %10s MB %8s %s\n' "peak resident during the run (VmHWM), beside the earlier build's" \
    "$pass_peak" "$old_peak" "$(ratio "$pass_peak" "$old_peak")" "<= $peak_goal MB: $(verdict "$pass_peak" "$peak_goal")"
else
  printf '%-58s %9s s %s\n' "the same pass until it ended (every step)" "$done_s" "(processor time ${cpu_s} s)"
  printf '%-58s %8s MB %12s %8s %s\n' "peak resident during the run (VmHWM)" "$pass_peak" "-" "-" \
    "<= $peak_goal MB: $(verdict "$pass_peak" "$peak_goal")"
fi
printf '%-58s %8s MB %12s %8s %s\n' "resident ${idle_seconds} s after that pass, idle" "$pass_rss" "-" "-" \
  "<= 400 MB: $(verdict "$pass_rss" 400)"

