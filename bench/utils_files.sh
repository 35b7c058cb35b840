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

source "$root/bench/wrk_common.sh"

# Prints "<requests/s> <p99 in ms>" of one wrk run over the targets listed in the file $2 (one
# path a line, taken in turn) on the base URL $1.
measure_paths() {
  local script="$work/paths-$RANDOM.lua"
  {
    echo "local paths = {"
    sed 's/.*/  "&",/' "$2"
    echo "}"
    echo 'local i = 0'
    echo 'request = function() i = i % #paths + 1; return wrk.format("GET", paths[i]) end'
  } >"$script"
  measure "$1" -s "$script"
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

start_server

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
# The anchor at its best: a worker per core and the kernel copying the files (sendfile).
cat >"$work/nginx/nginx.conf" <<CONF
worker_processes $(nproc);
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  sendfile on;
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
wait_for "http://127.0.0.1:$nginx_port/photos/big.jpg"

echo "thumbnails: $(wc -l <"$work/nginx-thumbs.txt") cached files; JPEG: $(stat -c %s "$work/photos/big.jpg") bytes"
printf '%-40s %14s %10s %8s\n' "target (${connections} connections)" "requests/s" "p99 (ms)" "ratio"
# Each anchor is measured in the same run, right before its row.
for pair in "thumbnail|thumbs" "4 MB JPEG|read"; do
  label="${pair%%|*}" name="${pair#*|}"
  read -r nginx_rps nginx_p99 < <(measure_paths "http://127.0.0.1:$nginx_port" "$work/nginx-$name.txt")
  read -r rps p99 < <(measure_paths "$base" "$work/$name.txt")
  ratio="$(awk -v a="$rps" -v b="$nginx_rps" 'BEGIN { printf "%.2f", a / b }')"
  printf '%-40s %14s %10s %8s\n' "nginx $label (anchor)" "$nginx_rps" "$nginx_p99" "1.00"
  printf '%-40s %14s %10s %8s\n' "tesvani $label" "$rps" "$p99" "$ratio"
done
echo "goal: >= 0.5 x nginx for both"
