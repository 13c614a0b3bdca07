#!/usr/bin/env bash
# The interruption soak, outside the default test run (several minutes): twenty SIGTERMs sent
# to serve mid-recording (every file must be complete and playable, every restart on the same
# socket must bind) and twenty X servers killed under a recording (none may end the process by
# a signal). Prints a line per try and the totals. TRIES=N changes the count. Builds first.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/build.sh"
build=${BUILD_DIR:-$root/build}
TOLVAR_INTERRUPT_TRIES=${TRIES:-20} exec "$root/scripts/with-display.sh" python3 \
  "$root/recorder/src/main_test.py" "$build/recorder/tolvar-recorder" InterruptSoak
