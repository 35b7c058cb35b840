# Helpers of the load benchmarks, sourced by them. Uses $threads, $connections and $seconds.

wait_for() { for _ in $(seq 1 300); do curl -fs "$1" >/dev/null 2>&1 && return 0; sleep 0.1; done; echo "no answer from $1" >&2; exit 1; }

# Prints "requests/s p99-in-ms" of one wrk run.
measure() {
  local out rps p99
  out="$(wrk -t"$threads" -c"$connections" -d"${seconds}s" --latency "$1")"
  rps="$(awk '/Requests\/sec/ {print $2}' <<<"$out")"
  p99="$(awk '$1 == "99%" {v=$2; if (v ~ /us$/) {sub(/us$/, "", v); v/=1000} else if (v ~ /ms$/) {sub(/ms$/, "", v)} else if (v ~ /s$/) {sub(/s$/, "", v); v*=1000} print v}' <<<"$out")"
  echo "$rps $p99"
}

# Measures each "label|url" and prints it beside the anchor's requests per second.
measure_rows() {
  local anchor_rps="$1" target rps p99 ratio
  shift
  for target in "$@"; do
    read -r rps p99 < <(measure "${target#*|}")
    ratio="$(awk -v a="$rps" -v b="$anchor_rps" 'BEGIN {printf "%.3f", a / b}')"
    printf '%-44s %12s %10s %8s\n' "${target%%|*}" "$rps" "$p99" "$ratio"
  done
}
