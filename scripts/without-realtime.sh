#!/bin/sh
# Runs a command without the right to real-time scheduling. Run as root, the SVT-AV1 encoder
# puts its threads at SCHED_FIFO priority 99, and a test process that records (the OBS layer's
# and the recording core's tests) then takes whole CPUs from every other test beside it: their
# rasterizer and encoders starve and their recordings fail. The recorder gives the right up
# itself; its test binaries run through this script, as ctest's launcher of them.
set -eu
# Without the right, SVT-AV1 warns once per thread that it could not take it: hundreds of lines
# per recording in a failed test's output. Errors only, unless the caller chose a level.
export SVT_LOG="${SVT_LOG:-1}"
if [ "$(id -u)" = 0 ]; then
  exec setpriv --inh-caps=-sys_nice --bounding-set=-sys_nice -- "$@"
fi
exec "$@"
