#!/usr/bin/env bash
# The whole test job on a fresh Debian 12 machine: install, build, run every test
# (the ones that need libobs or X inside the display harness).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
"$root/scripts/build.sh"
build=${BUILD_DIR:-$root/build}
"$root/scripts/with-display.sh" ctest --test-dir "$build" --output-on-failure "$@"
