#!/usr/bin/env bash
# Repeats, under the sanitizers, the two ways the process once crashed now and then:
#   bash bench/sanitizer_loops.sh start [count]   start and stop the program (a window on a
#                                                  virtual X server); default 200 starts
#   bash bench/sanitizer_loops.sh exit [count]    end a process mid-analysis of a few hundred
#                                                  photos; default 50 runs
# The test suite runs a few of each; build/test must be built.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${TESVANI_TEST_BUILD_DIR:-$root/build/test}"
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:suppressions=$root/tests/asan.supp}"
export LSAN_OPTIONS="${LSAN_OPTIONS:-suppressions=$root/tests/lsan.supp:print_suppressions=0}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
export NO_AT_BRIDGE=1 GTK_A11Y=none TESVANI_TEST=1
case "${1:?start or exit}" in
  start)
    export TESVANI_START_LOOP="${2:-200}"
    xvfb-run -a -s "-screen 0 1280x800x24" dbus-run-session -- \
      "$build/tests/tesvani_tests_entry" --gtest_filter='EntryApp.StartsAndStopsOverAndOverWithoutACrash' ;;
  exit)
    export TESVANI_EXIT_RUNS="${2:-50}"
    "$build/tests/tesvani_tests_image_task" --gtest_filter='ProcessExit.EndingMidAnalysisLeavesNoSanitizerReport' ;;
  *) echo "start or exit" >&2; exit 2 ;;
esac
