#!/usr/bin/env bash
# Configures and builds the project in ./build (Release with debug info); SANITIZE=1 builds
# it with AddressSanitizer and UBSan instead (use a folder of its own for that tree).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
sanitize=OFF
if [ "${SANITIZE:-0}" = 1 ]; then sanitize=ON; fi
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTOLVAR_SANITIZE=$sanitize >/dev/null
cmake --build "$build" "$@"
