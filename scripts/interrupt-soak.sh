#!/usr/bin/env bash
# The interruption soak, outside the default test run (a few hours): twenty SIGTERMs sent
# to serve mid-recording (every file must be complete and playable, every restart on the same
# socket must bind), twenty X servers killed under a recording (none may end the process by
# a signal), and twenty tries of every row of the three phase tables of
# recorder/src/blackbox/phases_test.py: the display lost, a stop signal, and the muxer killed,
# in each phase of record and serve (each row judged as in the default run), and of the
# window reader's connection cut while record and serve capture. Prints a line per
# try and the figures per row. TRIES=N changes the count; a test name after the script runs
# that one alone (test_every_stop_signal_row_holds_in_every_try, test_a_display_lost_in_every_
# phase_ends_every_try, test_a_killed_muxer_fails_every_try,
# test_a_cut_reader_connection_ends_every_try); ROWS=REGEX runs only the rows
# whose name ("serve shutdown SIGTERM") it finds. Builds first.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/build.sh"
build=${BUILD_DIR:-$root/build}
TOLVAR_SOAK_ROWS=${ROWS:-} TOLVAR_INTERRUPT_TRIES=${TRIES:-20} exec "$root/scripts/with-display.sh" \
  python3 "$root/recorder/src/blackbox/phases_test.py" "$build/recorder/tolvar-recorder" \
  "InterruptSoak${1:+.$1}"
