#!/usr/bin/env bash
# Latency of the API while forwards are held (not run by CI): 32 clients each ask /reverse_proxy
# for the program's own MCP event stream (a stream that never ends) and keep reading; meanwhile
# one client asks /api/images?limit=20 one request after another. The anchor is the same series
# with no forward held, in the same run. Goal: every answer within 100 ms while held (a request
# that gets no answer counts as 10 s).
# Runs in a private network namespace, so that the MCP listener has 127.0.0.1:10246 to itself.
# Needs a release build (build/release/tesvani) and curl.
#   bash bench/held_forwards.sh [requests]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
requests="${1:-200}"
if [ "${TESVANI_BENCH_INSIDE:-}" != 1 ]; then
  exec unshare -rn env TESVANI_BENCH_INSIDE=1 bash "$0" "$@"
fi
ip link set lo up
source "$root/bench/wrk_common.sh"

work="$(mktemp -d)"
held=()
trap 'kill "${held[@]}" "${server_pid:-}" 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$work"' EXIT
start_server
# The MCP listener answers 404 off its two routes once it listens.
for _ in $(seq 1 300); do
  [ "$(curl -s -o /dev/null -w '%{http_code}' http://127.0.0.1:10246/)" = 404 ] && break
  sleep 0.1
done

# Prints "median p99 max" in ms of `requests` sequential GETs of the page.
series() {
  local url="$base/api/images?limit=20&page=1"
  for _ in $(seq 1 "$requests"); do curl -s --max-time 10 -o /dev/null -w '%{time_total}\n' "$url"; done |
    awk 'NF' | sort -n | awk '{v[NR] = $1 * 1000} END {
      p = int(NR * 0.99); if (p < 1) p = 1; printf "%.2f %.2f %.2f\n", v[int(NR / 2) + 1], v[p], v[NR] }'
}

echo "load average before: $(load_average)"
read -r idle_median idle_p99 idle_max < <(series)

target="http://127.0.0.1:10246/sse"
for _ in $(seq 1 32); do
  curl -s -N -o "$work/held.$RANDOM" -w '%{http_code}\n' --get --data-urlencode "url=$target" \
    "$base/reverse_proxy" >>"$work/held.status" &
  held+=($!)
done
# Wait until every held client has its answer or is itself held (the bounded ones are refused at once).
for _ in $(seq 1 100); do
  [ "$(wc -l <"$work/held.status")" -ge 30 ] && break
  sleep 0.1
done
read -r median p99 max < <(series)
refused="$(grep -c '^503$' "$work/held.status" || true)"
still="$(for p in "${held[@]}"; do if kill -0 "$p" 2>/dev/null; then echo; fi; done | wc -l)"

printf '%-34s %12s %10s %10s\n' "/api/images?limit=20 ($requests)" "median (ms)" "p99 (ms)" "max (ms)"
printf '%-34s %12s %10s %10s\n' "no forward held (anchor)" "$idle_median" "$idle_p99" "$idle_max"
printf '%-34s %12s %10s %10s\n' "32 forwards asked, $still held" "$median" "$p99" "$max"
awk -v a="$idle_median" -v b="$median" -v m="$max" 'BEGIN {
  printf "median ratio held / anchor: %.2f; every answer within 100 ms: %s\n", b / a, m < 100 ? "met" : "MISSED" }'
echo "forwards refused with 503: $refused of 32"
echo "load average after: $(load_average)"
