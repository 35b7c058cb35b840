#!/usr/bin/env bash
# Peak memory of a pass over large pictures within a memory limit (not run by CI). The program
# runs in a memory cgroup of 4 GiB (TESVANI_BENCH_MEMORY_MAX overrides it) with the watcher on
# over one library folder; two sets of files are dropped into it one after the other:
#   anchor: 20 photos of 4,000 x 3,000;
#   large:  8 JPEGs of 16,000 x 12,000 (192 megapixels each).
# The test blur detector is in place, so that each picture is decoded whole for the analysis.
# Each row: the peak resident size of the program during the pass, its ratio to the anchor's, and
# the photos analysed once the pass has ended; then the budget the decodes shared (from the log),
# the limit, whether the program lived through both passes and whether any photo was refused.
# Goal: both passes end within the limit with every photo analysed and none refused.
# Needs a release build (build/release/tesvani), vips, /usr/bin/python3, and either a working
# `systemd-run --scope` or root with a writable memory cgroup (version 1 or 2).
#   bash bench/large_pictures_pass.sh
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
work="$(mktemp -d)"
group=""
cleanup() {
  kill "${server_pid:-}" 2>/dev/null || true
  wait "${server_pid:-}" 2>/dev/null || true
  [ -n "$group" ] && rmdir "$group" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
threads=1
source "$root/bench/wrk_common.sh"
limit="${TESVANI_BENCH_MEMORY_MAX:-4G}"
limit_bytes="$(numfmt --from=iec "$limit")"

# The test blur detector makes the analysis read each picture whole, as with the real models.
mkdir -p "$work/weights"
cp "$root/tests/fixtures/models/blur_detector.onnx" "$work/weights/"
library="$work/library"
staging="$work/staging"
mkdir -p "$library" "$staging/anchor" "$staging/large"
# Smooth content of its own for each picture: small noise, enlarged.
for i in $(seq 1 20); do
  vips gaussnoise "$work/n.v" 500 375 --seed "$i"
  vips resize "$work/n.v" "$staging/anchor/p$i.jpg[Q=85]" 8
done
for i in $(seq 1 8); do
  vips gaussnoise "$work/n.v" 2000 1500 --seed "$((i + 100))"
  vips resize "$work/n.v" "$staging/large/big$i.jpg[Q=85]" 8
done
rm -f "$work/n.v"
du -sh "$staging/large" | awk '{print "large pictures on disk: " $1}'

db="$work/bench.db"
source "$root/bench/pass_common.sh"

port="$(free_port)"
run_env=(env TESVANI_WORK_DIR="$work" TESVANI_DATABASE_URL="sqlite://$db" TESVANI_SERVER_PORT="$port")
# The limit: a transient scope where systemd runs, else a cgroup made beneath this shell's own.
if systemd-run --scope --quiet -p MemoryMax="$limit" true 2>/dev/null; then
  systemd-run --scope --quiet -p MemoryMax="$limit" -p MemorySwapMax=0 "${run_env[@]}" "$binary" >"$work/server.log" 2>&1 &
  server_pid=$!
  how="systemd-run scope, MemoryMax=$limit"
else
  v1="$(awk -F: '$2 ~ /(^|,)memory(,|$)/ {print $3}' /proc/self/cgroup)"
  if [ -n "$v1" ] && [ -d "/sys/fs/cgroup/memory$v1" ]; then
    group="/sys/fs/cgroup/memory${v1%/}/tesvani_bench_$$"
    mkdir "$group"
    echo "$limit_bytes" >"$group/memory.limit_in_bytes"
    [ -e "$group/memory.memsw.limit_in_bytes" ] && echo "$limit_bytes" >"$group/memory.memsw.limit_in_bytes"
    how="memory cgroup (version 1) $group, limit $limit"
  else
    v2="$(awk -F: '$1 == 0 {print $3}' /proc/self/cgroup)"
    group="/sys/fs/cgroup${v2%/}/tesvani_bench_$$"
    mkdir "$group"
    echo "$limit_bytes" >"$group/memory.max"
    echo 0 >"$group/memory.swap.max" 2>/dev/null || true
    how="memory cgroup (version 2) $group, limit $limit"
  fi
  sh -c 'echo $$ >"$1/cgroup.procs"; shift; exec "$@"' sh "$group" "${run_env[@]}" "$binary" >"$work/server.log" 2>&1 &
  server_pid=$!
fi
# With a scope, the program is the child of systemd-run's process.
sleep 1
if [ "$(cat "/proc/$server_pid/comm" 2>/dev/null)" != "tesvani" ]; then
  child="$(pgrep -P "$server_pid" -x tesvani || true)"
  [ -n "$child" ] && server_pid="$child"
fi
base="http://127.0.0.1:$port"
watch_library "$base" "$library"

# Drops the files of `$1` into the library and waits until `$2` photos are analysed and no pass
# runs; prints the peak resident size during that pass in MB.
drop() {
  local set="$1" want="$2" passes
  # The peak is counted from here.
  echo 5 >"/proc/$server_pid/clear_refs"
  passes="$(ended)"
  mv "$staging/$set"/* "$library/"
  for _ in $(seq 1 18000); do
    if [ "$(ended)" -gt "$passes" ] && [ "$(analysed)" -ge "$want" ] && [ "$(tracking)" = "false" ]; then break; fi
    if ! kill -0 "$server_pid" 2>/dev/null; then
      echo "no: it ended during the $set pass" >"$work/ended"
      echo "the program ended during the pass" >&2
      tail -5 "$work/server.log" >&2
      echo 0
      return
    fi
    sleep 0.1
  done
  awk -v a="$(status_kb VmHWM)" 'BEGIN {printf "%.1f", a / 1024}'
}

echo "limit: $how"
echo "load average before: $(load_average)"
started="$(date +%s)"
anchor_mb="$(drop anchor 20)"
anchor_done="$(analysed)"
anchor_s="$(( $(date +%s) - started ))"
started="$(date +%s)"
large_mb="$(drop large 28)"
large_done="$(( $(analysed) - anchor_done ))"
large_s="$(( $(date +%s) - started ))"
echo "load average after: $(load_average)"
echo "passes took ${anchor_s} s (anchor) and ${large_s} s (large)"

budget="$(grep -o 'hold at most [0-9]* MiB together (the process may use [0-9]* MiB)' "$work/server.log" | head -1 || true)"
refused=0
[ -f "$work/data/analysis/refused" ] && refused="$(wc -l <"$work/data/analysis/refused")"
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {if (b > 0) printf "%.2f", a / b}'; }
printf '%-46s %16s %7s %9s\n' "files dropped into the watched folder" "peak RSS (MB)" "ratio" "analysed"
printf '%-46s %16s %7s %9s\n' "anchor: 20 photos of 4000 x 3000" "$anchor_mb" "1" "$anchor_done/20"
printf '%-46s %16s %7s %9s\n' "large: 8 JPEGs of 16000 x 12000 (192 MP)" "$large_mb" \
  "$(ratio "$large_mb" "$anchor_mb")" "$large_done/8"
printf 'decode budget: %s\n' "${budget:-not logged}"
printf 'limit: %s MB; peak / limit: %s\n' "$((limit_bytes / 1048576))" "$(ratio "$large_mb" "$((limit_bytes / 1048576))")"
lived=yes
[ -f "$work/ended" ] && lived="$(cat "$work/ended")"
printf 'program lived through both passes: %s; photos refused: %s\n' "$lived" "$refused"
if [ "$lived" = yes ] && [ "$anchor_done" -eq 20 ] && [ "$large_done" -eq 8 ] && [ "$refused" -eq 0 ]; then
  echo "goal (every photo analysed within the limit, none refused): met"
else
  echo "goal (every photo analysed within the limit, none refused): MISSED"
fi
