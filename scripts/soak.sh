#!/usr/bin/env bash
# The soak tests, outside the default test run, inside the display harness (about fifteen
# minutes on a busy machine): fifty prepare/record/stop cycles in one controller, which fail
# when the resident memory after the last cycle is more than 10% above that after the fifth,
# or when libobs reports objects left over at shut-down; and two hundred recordings each
# stopped and answered at once by a preparation, which fail when one preparation is refused.
# Builds first, as the test job does.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/build.sh"
build=${BUILD_DIR:-$root/build}
exec "$root/scripts/with-display.sh" "$build/recorder/tolvar_recorder_tests" \
  --gtest_also_run_disabled_tests --gtest_filter='Soak.*'
