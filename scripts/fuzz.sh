#!/usr/bin/env bash
# Builds the fuzz targets with clang (libFuzzer, AddressSanitizer, UndefinedBehaviorSanitizer) and
# runs each one, starting from its committed seeds, for a number of seconds or executions.
#   bash scripts/fuzz.sh [seconds]          each target for that long (default 10)
#   bash scripts/fuzz.sh --runs N           each target for N executions
# TESVANI_FUZZ_SEED fixes the mutation seed: with --runs the same inputs are tried on every
# machine, so a check run passes or fails the same way everywhere.
# New inputs go to a scratch folder, never into the committed seeds. A crash stops the script
# with the target's report and leaves the input that caused it in build/fuzz/crashes/.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

limit=(-max_total_time="${1:-10}")
if [ "${1:-}" = "--runs" ]; then limit=(-runs="${2:?count}"); fi
limit+=(-seed="${TESVANI_FUZZ_SEED:-0}")

build="${TESVANI_FUZZ_BUILD_DIR:-build/fuzz}"
CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTESVANI_BUILD_FUZZ=ON -DTESVANI_BUILD_TESTS=OFF -DTESVANI_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" --target fuzz_all -- -j "${TESVANI_BUILD_JOBS:-4}" -l "$(nproc)"

export ASAN_OPTIONS="${FUZZ_ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
mkdir -p "$build/crashes"
printf '%-16s %14s %8s\n' target executions crashes
for seeds in fuzz/corpus/*/; do
  name="$(basename "$seeds")"
  scratch="$build/corpus/$name"
  mkdir -p "$scratch"
  dict=()
  [ -f "fuzz/$name.dict" ] && dict=(-dict="fuzz/$name.dict")
  log="$build/$name.log"
  if ! "$build/fuzz/fuzz_$name" "${limit[@]}" "${dict[@]}" -artifact_prefix="$build/crashes/$name-" \
       -print_final_stats=1 "$scratch" "$seeds" >"$log" 2>&1; then
    cat "$log" >&2
    printf '%-16s %14s %8s\n' "$name" "?" 1
    exit 1
  fi
  runs="$(awk '/stat::number_of_executed_units/ {print $2}' "$log")"
  printf '%-16s %14s %8s\n' "$name" "${runs:-?}" 0
done
