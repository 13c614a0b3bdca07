#!/usr/bin/env bash
# The interruption soak, outside the default test run (an hour or so): twenty SIGTERMs sent
# to serve mid-recording (every file must be complete and playable, every restart on the same
# socket must bind), twenty X servers killed under a recording (none may end the process by
# a signal), and twenty tries of every row of the two tables of main_test.py: the display lost
# in each phase of record and serve, the stop signals at each moment (no hang, no death by a
# signal but in the second-signal rows, no folder or socket left). Prints a line per try and
# the totals per row. TRIES=N changes the count; a test name after the script runs that one
# alone (test_every_stop_signal_row_holds_in_every_try). Builds first.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/build.sh"
build=${BUILD_DIR:-$root/build}
TOLVAR_INTERRUPT_TRIES=${TRIES:-20} exec "$root/scripts/with-display.sh" python3 \
  "$root/recorder/src/main_test.py" "$build/recorder/tolvar-recorder" "InterruptSoak${1:+.$1}"
