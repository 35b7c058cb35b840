#!/usr/bin/env bash
# Load test of the file reads (not run by CI): requests per second and p99 latency of warm
# /api/utils/file/thumbnail over 100 photos and of /api/utils/file/read of a 4 MB JPEG at 64
# connections, next to nginx serving the same cached thumbnails and the same JPEG in the same
# run. Needs a release build (build/release/tesvani), wrk, nginx and the vips command.
#   bash bench/utils_files.sh [seconds]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
seconds="${1:-10}"
connections=64
threads=4
work="$(mktemp -d)"
chmod 755 "$work"  # nginx workers may run as another user
trap 'kill "${server_pid:-}" "${nginx_pid:-}" 2>/dev/null || true; rm -rf "$work"' EXIT

binary="$root/build/release/tesvani"
if [ ! -x "$binary" ]; then
  cmake -S "$root" -B "$root/build/release" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTESVANI_BUILD_TESTS=OFF >/dev/null
  cmake --build "$root/build/release" --target tesvani
fi

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_for() { for _ in $(seq 1 300); do curl -fs "$1" >/dev/null 2>&1 && return 0; sleep 0.1; done; echo "no answer from $1" >&2; return 1; }

# Prints "<requests/s> <p99>" of one wrk run over the targets listed in the file $2 (one path a
# line, taken in turn) on the base URL $1.
measure() {
  local script="$work/paths-$RANDOM.lua" out rps p99
  {
    echo "local paths = {"
    sed 's/.*/  "&",/' "$2"
    echo "}"
    echo 'local i = 0'
    echo 'request = function() i = i % #paths + 1; return wrk.format("GET", paths[i]) end'
  } >"$script"
  out="$(wrk -t"$threads" -c"$connections" -d"${seconds}s" --latency -s "$script" "$1")"
  rps="$(awk '/Requests\/sec/ {print $2}' <<<"$out")"
  p99="$(awk '$1 == "99%" {print $2}' <<<"$out")"
  echo "$rps $p99"
}

# 100 photos of 1200 x 900 and one JPEG of about 4 MB.
mkdir -p "$work/photos"
for i in $(seq 1 100); do
  vips gaussnoise "$work/noise.v" 1200 900 --mean $((60 + i)) --sigma 40
  vips copy "$work/noise.v" "$work/photos/p$i.jpg[Q=85]"
done
vips gaussnoise "$work/noise.v" 3200 2700 --sigma 60
vips bandjoin "$work/noise.v $work/noise.v $work/noise.v" "$work/rgb.v"
vips copy "$work/rgb.v" "$work/photos/big.jpg[Q=92]"
rm -f "$work/noise.v" "$work/rgb.v"

port="$(free_port)"
TESVANI_WORK_DIR="$work" TESVANI_DATABASE_URL="sqlite://$work/bench.db" TESVANI_DISABLE_WATCH=1 \
  TESVANI_SERVER_PORT="$port" "$binary" >"$work/server.log" 2>&1 &
server_pid=$!
wait_for "http://127.0.0.1:$port/_ping" || { cat "$work/server.log" >&2; exit 1; }

# Warm the thumbnail cache: every photo once.
: >"$work/thumbs.txt"
for i in $(seq 1 100); do
  echo "/api/utils/file/thumbnail?path=$work/photos/p$i.jpg" >>"$work/thumbs.txt"
  curl -fs -o /dev/null "http://127.0.0.1:$port/api/utils/file/thumbnail?path=$work/photos/p$i.jpg"
done
echo "/api/utils/file/read?path=$work/photos/big.jpg" >"$work/read.txt"

# nginx serves the very files: the cached thumbnails and the JPEG.
nginx_port="$(free_port)"
mkdir -p "$work/nginx/www"
ln -s "$work/cache/thumb" "$work/nginx/www/thumb"
ln -s "$work/photos" "$work/nginx/www/photos"
(cd "$work/cache/thumb" && ls | sed 's|^|/thumb/|') >"$work/nginx-thumbs.txt"
echo "/photos/big.jpg" >"$work/nginx-read.txt"
cat >"$work/nginx/nginx.conf" <<CONF
worker_processes $threads;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  disable_symlinks off;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  server { listen 127.0.0.1:$nginx_port; root $work/nginx/www; }
}
CONF
nginx -c "$work/nginx/nginx.conf" -g 'daemon off;' &
nginx_pid=$!
wait_for "http://127.0.0.1:$nginx_port/photos/big.jpg" || { cat "$work/nginx/error.log" >&2; exit 1; }

echo "thumbnails: $(wc -l <"$work/nginx-thumbs.txt") cached files; JPEG: $(stat -c %s "$work/photos/big.jpg") bytes"
printf '%-40s %14s %10s %8s\n' "target (${connections} connections)" "requests/s" "p99" "ratio"
# Each anchor is measured in the same run, right before its row.
for pair in "thumbnail|thumbs" "4 MB JPEG|read"; do
  label="${pair%%|*}" name="${pair#*|}"
  read -r nginx_rps nginx_p99 < <(measure "http://127.0.0.1:$nginx_port" "$work/nginx-$name.txt")
  read -r rps p99 < <(measure "http://127.0.0.1:$port" "$work/$name.txt")
  ratio="$(awk -v a="$rps" -v b="$nginx_rps" 'BEGIN { printf "%.2f", a / b }')"
  printf '%-40s %14s %10s %8s\n' "nginx $label (anchor)" "$nginx_rps" "$nginx_p99" "1.00"
  printf '%-40s %14s %10s %8s\n' "tesvani $label" "$rps" "$p99" "$ratio"
done
echo "goal: >= 0.5 x nginx for both"
