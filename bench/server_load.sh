#!/usr/bin/env bash
# Load test of the local server (not run by CI): requests per second and p99 latency of /_ping
# and of one JSON route at 64 connections, next to nginx serving a small static file on the same
# machine as a ceiling. Needs a release build (build/release/tesvani), wrk and nginx.
#   bash bench/server_load.sh [seconds]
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

# Prints "<requests/s> <p99>" of one wrk run.
measure() {
  local out rps p99
  out="$(wrk -t"$threads" -c"$connections" -d"${seconds}s" --latency "$1")"
  rps="$(awk '/Requests\/sec/ {print $2}' <<<"$out")"
  p99="$(awk '$1 == "99%" {print $2}' <<<"$out")"
  echo "$rps $p99"
}

port="$(free_port)"
TESVANI_WORK_DIR="$work" TESVANI_DATABASE_URL="sqlite://$work/bench.db" TESVANI_DISABLE_WATCH=1 \
  TESVANI_SERVER_PORT="$port" "$binary" >"$work/server.log" 2>&1 &
server_pid=$!
wait_for "http://127.0.0.1:$port/_ping" || { cat "$work/server.log" >&2; exit 1; }

nginx_port="$(free_port)"
mkdir -p "$work/nginx/www"
printf '{"message":"ok"}' >"$work/nginx/www/ok.json"
cat >"$work/nginx/nginx.conf" <<CONF
worker_processes $threads;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 1024; }
http {
  access_log off;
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
wait_for "http://127.0.0.1:$nginx_port/ok.json" || { cat "$work/nginx/error.log" >&2; exit 1; }

# The anchor is measured in the same run, first, and every row is given as a ratio of it.
read -r nginx_rps nginx_p99 < <(measure "http://127.0.0.1:$nginx_port/ok.json")
printf '%-34s %14s %10s %8s\n' "target (${connections} connections)" "requests/s" "p99" "ratio"
printf '%-34s %14s %10s %8s\n' "nginx static file (anchor)" "$nginx_rps" "$nginx_p99" "1.00"
for target in "tesvani /_ping|http://127.0.0.1:$port/_ping" \
              "tesvani /api/authorized (JSON)|http://127.0.0.1:$port/api/authorized"; do
  read -r rps p99 < <(measure "${target#*|}")
  ratio="$(awk -v a="$rps" -v b="$nginx_rps" 'BEGIN { printf "%.2f", a / b }')"
  printf '%-34s %14s %10s %8s\n' "${target%%|*}" "$rps" "$p99" "$ratio"
done
echo "goal: tesvani /_ping >= 0.5 x nginx"
