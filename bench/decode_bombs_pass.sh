#!/usr/bin/env bash
# Peak memory of the program's own passes over a watched folder (not run by CI). The program runs
# with the watcher on over one library folder; files are dropped into it one set at a time, and
# for each the peak resident size is started again from the idle size before the drop:
#   first pass:   5 small photos (1,600 x 1,200), the program's first pass after its start;
#   anchor:       5 other small photos;
#   bombs:        a grey PNG declaring 30,000 x 30,000, a JPEG whose frame header claims
#                 65,500 x 65,500 and a GIF of 5,000 frames of 1,000 x 1,000, with 5 other
#                 small photos;
#   camera:       25 camera-sized photos (4,000 x 3,000);
#   bombs+camera: three other such bombs with 25 other camera-sized photos.
# Each row: the growth of the peak over the idle size, its ratio to the row it is measured
# against, and the photos analysed once the pass has ended; then whether each bomb was skipped
# with a warning naming it. Goals: the bombs' pass under 300 MB above idle; with the camera
# photos, within 300 MB of the camera photos alone.
# Needs a release build (build/release/tesvani), vips and /usr/bin/python3.
#   bash bench/decode_bombs_pass.sh
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
work="$(mktemp -d)"
trap 'kill "${server_pid:-}" 2>/dev/null || true; rm -rf "$work"' EXIT
threads=1
source "$root/bench/wrk_common.sh"

library="$work/library"
staging="$work/staging"
sets="first anchor bombs camera mixed"
mkdir -p "$library"
for set in $sets; do mkdir -p "$staging/$set"; done

# Grey noise, each photo of its own content.
for i in $(seq 1 5); do
  for set in first anchor bombs; do
    vips gaussnoise "$staging/$set/$set$i.jpg[Q=85]" 1600 1200 --seed "$((RANDOM + i))"
  done
done
for i in $(seq 1 25); do
  vips gaussnoise "$staging/camera/c$i.jpg[Q=85]" 4000 3000 --seed "$i"
  vips gaussnoise "$staging/mixed/m$i.jpg[Q=85]" 4000 3000 --seed "$((i + 100))"
done
vips black "$work/small.jpg" 64 48
/usr/bin/python3 - "$work/small.jpg" "$staging/bombs" "$staging/mixed" <<'PY'
import struct, sys, zlib

def chunk(kind, body):
    return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))

# Each set of its own content: the second set one row, one pixel and one frame more.
for extra, out in enumerate(sys.argv[2:]):
    # A grey PNG of 30,000 x 30,000: complete rows of zeros, about 900 KB compressed.
    width, height = 30000, 30000 + extra
    packer = zlib.compressobj(9)
    row = bytes(width + 1)
    idat = b"".join(packer.compress(row) for _ in range(height)) + packer.flush()
    with open(f"{out}/grey.png", "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 0, 0, 0, 0))
                + chunk(b"IDAT", idat) + chunk(b"IEND", b""))

    # A small JPEG whose frame header claims 65,500 x 65,500.
    jpeg = bytearray(open(sys.argv[1], "rb").read())
    i = 2
    while i + 9 < len(jpeg):
        marker, length = jpeg[i + 1], (jpeg[i + 2] << 8) | jpeg[i + 3]
        if marker in (0xC0, 0xC1, 0xC2):
            jpeg[i + 5:i + 9] = struct.pack(">HH", 65500, 65500 - extra)
            break
        i += 2 + length
    open(f"{out}/claiming.jpg", "wb").write(jpeg)

    # A GIF of 5,000 frames of 1,000 x 1,000, each drawing one pixel.
    gif = bytearray(b"GIF89a" + struct.pack("<HH", 1000, 1000) + bytes([0x80, 0, 0, 0, 0, 0, 255, 255, 255]))
    for f in range(5000 + extra):
        gif += bytes([0x21, 0xF9, 4, 0, 1, 0, 0, 0, 0x2C]) + struct.pack("<HHHH", f % 1000, f // 1000, 1, 1)
        gif += bytes([0, 2, 2, 0x44, 0x01, 0])
    gif += b";"
    open(f"{out}/frames.gif", "wb").write(gif)
PY
for set in bombs mixed; do
  for bomb in grey.png claiming.jpg frames.gif; do mv "$staging/$set/$bomb" "$staging/$set/$set-$bomb"; done
done
ls -l "$staging"/bombs/bombs-*

db="$work/bench.db"
source "$root/bench/pass_common.sh"

port="$(free_port)"
TESVANI_WORK_DIR="$work" TESVANI_DATABASE_URL="sqlite://$db" TESVANI_SERVER_PORT="$port" \
  "$binary" >"$work/server.log" 2>&1 &
server_pid=$!
base="http://127.0.0.1:$port"
watch_library "$base" "$library"

# Drops the files of `$1` into the library at once and waits until `$2` photos are analysed and
# no pass runs; prints the peak growth over the idle size in MB.
drop() {
  local set="$1" want="$2" before passes
  sleep 2  # the program settles to its idle size
  echo 5 >"/proc/$server_pid/clear_refs"
  before="$(status_kb VmRSS)"
  passes="$(ended)"
  mv "$staging/$set"/* "$library/"
  for _ in $(seq 1 6000); do
    if [ "$(ended)" -gt "$passes" ] && [ "$(analysed)" -ge "$want" ] && [ "$(tracking)" = "false" ]; then break; fi
    kill -0 "$server_pid" 2>/dev/null || { echo "the program ended during the pass" >&2; tail -20 "$work/server.log" >&2; exit 1; }
    sleep 0.1
  done
  awk -v a="$(status_kb VmHWM)" -v b="$before" 'BEGIN {printf "%.1f", (a - b) / 1024}'
}

echo "load average before: $(load_average)"
idle_mb="$(awk -v a="$(status_kb VmRSS)" 'BEGIN {printf "%.1f", a / 1024}')"
# Each set adds its photos (the GIF is one: its first frame is analysed) to those before it.
first_mb="$(drop first 5)"
first_done="$(analysed)"
anchor_mb="$(drop anchor 10)"
anchor_done="$(( $(analysed) - 5 ))"
bombs_mb="$(drop bombs 16)"
bombs_done="$(( $(analysed) - 10 ))"
camera_mb="$(drop camera 41)"
camera_done="$(( $(analysed) - 16 ))"
mixed_mb="$(drop mixed 67)"
mixed_done="$(( $(analysed) - 41 ))"
echo "load average after: $(load_average)"

named=yes
for bomb in bombs-grey.png bombs-claiming.jpg mixed-grey.png mixed-claiming.jpg; do
  grep -q "skipped $library/$bomb" "$work/server.log" || named="no ($bomb)"
done
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", a / b}'; }
printf 'idle resident size after the start: %s MB\n' "$idle_mb"
printf '%-58s %10s %9s %9s\n' "files dropped into the watched folder" "peak (MB)" "ratio" "analysed"
printf '%-58s %10s %9s %9s\n' "first pass: 5 photos of 1600 x 1200" "$first_mb" "" "$first_done/5"
printf '%-58s %10s %9s %9s\n' "anchor: 5 photos of 1600 x 1200" "$anchor_mb" "1" "$anchor_done/5"
printf '%-58s %10s %9s %9s\n' "bombs: PNG 30000^2, JPEG 65500^2, GIF 5000 fr., 5 photos" "$bombs_mb" \
  "$(ratio "$bombs_mb" "$anchor_mb")" "$bombs_done/6"
printf '%-58s %10s %9s %9s\n' "camera: 25 photos of 4000 x 3000" "$camera_mb" "1" "$camera_done/25"
printf '%-58s %10s %9s %9s\n' "bombs+camera: three bombs, 25 photos of 4000 x 3000" "$mixed_mb" \
  "$(ratio "$mixed_mb" "$camera_mb")" "$mixed_done/26"
printf 'bombs skipped with a warning naming them: %s\n' "$named"
awk -v a="$bombs_mb" 'BEGIN {printf "goal (bombs pass under 300 MB above idle): %s\n", (a < 300 ? "met" : "MISSED")}'
awk -v a="$mixed_mb" -v b="$camera_mb" \
  'BEGIN {printf "goal (bombs with camera photos within 300 MB of them alone): %s\n", (a < b + 300 ? "met" : "MISSED")}'
