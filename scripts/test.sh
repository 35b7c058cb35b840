#!/usr/bin/env bash
# Sets up the machine, builds everything with AddressSanitizer and UndefinedBehaviorSanitizer,
# and runs every test (window tests under a virtual X server and a private D-Bus session).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

bash scripts/install-deps.sh
build="${TESVANI_TEST_BUILD_DIR:-build/test}"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTESVANI_SANITIZE=ON \
      -DTESVANI_BUILD_BENCH=ON
# Parallel compiles are bounded by free memory (an ASan compile can take over 1 GiB) and by load,
# so that several builds on one machine do not drive it into swap.
cores="$(nproc)"
avail_kb="$(awk '/MemAvailable/ {print $2}' /proc/meminfo)"
jobs="${TESVANI_BUILD_JOBS:-$(( avail_kb / (1200 * 1024) ))}"
[ "$jobs" -ge 1 ] || jobs=1
[ "$jobs" -le "$cores" ] || jobs="$cores"
cmake --build "$build" -j "$jobs" -- -l "$cores"

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:suppressions=$root/tests/asan.supp}"
export LSAN_OPTIONS="${LSAN_OPTIONS:-suppressions=$root/tests/lsan.supp:print_suppressions=0}"
# The accessibility bridge talks to a D-Bus service the test session starts on demand; it adds
# nothing to the tests and leaks in libdbus, so the window tests run without it.
export NO_AT_BRIDGE=1 GTK_A11Y=none
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
# A failing test's output is printed where it ends, amid the others; the reasons are repeated
# at the end, where the last lines of a long log show them.
status=0
xvfb-run -a -s "-screen 0 1280x800x24" dbus-run-session -- \
  ctest --test-dir "$build" --output-on-failure -j "$cores" --timeout 600 || status=$?
if [ "$status" -ne 0 ]; then
  python3 "$root/scripts/test_failures.py" "$build"
  exit "$status"
fi

# Every fuzz target from its seeds for a fixed, seeded number of inputs: they build and find
# nothing at once, and the outcome does not depend on the machine's speed. Open-ended fuzzing
# runs apart from this (scripts/fuzz.sh with a time).
TESVANI_FUZZ_SEED=1 TESVANI_BUILD_JOBS="$jobs" bash scripts/fuzz.sh --runs 30000
