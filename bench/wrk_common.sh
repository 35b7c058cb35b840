# Shared by the load-test scripts: sourced, not run. Sets `binary` to the release build (built
# when missing) and gives the helpers below; `threads` and `connections` are the caller's.
binary="$root/build/release/tesvani"
if [ ! -x "$binary" ]; then
  cmake -S "$root" -B "$root/build/release" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTESVANI_BUILD_TESTS=OFF >/dev/null
  cmake --build "$root/build/release" --target tesvani
fi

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

# Starts the program on a free port over `$work` (watcher off); sets `port`, `base`, `server_pid`.
start_server() {
  port="$(free_port)"
  TESVANI_WORK_DIR="$work" TESVANI_DATABASE_URL="sqlite://$work/bench.db" TESVANI_DISABLE_WATCH=1 \
    TESVANI_SERVER_PORT="$port" "$binary" >"$work/server.log" 2>&1 &
  server_pid=$!
  base="http://127.0.0.1:$port"
  wait_for "$base/_ping"
}
