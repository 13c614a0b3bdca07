#!/usr/bin/env bash
# The soak test, outside the default test run (about two minutes): fifty prepare/record/stop
# cycles in one controller inside the display harness; it fails when the resident memory after
# the last cycle is more than 10% above that after the fifth, or when libobs reports objects
# left over at shut-down. Builds first, as the test job does.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/build.sh"
build=${BUILD_DIR:-$root/build}
exec "$root/scripts/with-display.sh" "$build/recorder/tolvar_recorder_tests" \
  --gtest_also_run_disabled_tests --gtest_filter='Soak.*'
