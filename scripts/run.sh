#!/usr/bin/env bash
# The main job on a fresh Debian 12 machine: install, build, then run tolvar-recorder
# with the given arguments inside the display harness (an X display and an audio server).
# Without arguments it records 5 seconds of the harness's xclock window (with the desktop
# audio) to ./recording.mp4 and prints where the file is.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
# Only the executable and the libraries it links: the tests, fuzz targets and benchmarks are
# scripts/test.sh's to build.
"$root/scripts/build.sh" --target tolvar-recorder
build=${BUILD_DIR:-$root/build}
if [ $# -eq 0 ]; then set -- record recording.mp4 --window-exe xclock --seconds 5; fi
exec "$root/scripts/with-display.sh" "$build/recorder/tolvar-recorder" "$@"
