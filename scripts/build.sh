#!/usr/bin/env bash
# Configures and builds the project in ./build (Release with debug info); SANITIZE=1 builds
# it with AddressSanitizer and UBSan instead (use a folder of its own for that tree), without
# optimisation: the sanitizers find the same faults there, and it compiles in under half the
# time, which on a machine of two CPUs is minutes of the test job.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
sanitize=OFF
type=RelWithDebInfo
if [ "${SANITIZE:-0}" = 1 ]; then sanitize=ON type=Debug; fi
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=$type \
  -DTOLVAR_SANITIZE=$sanitize >/dev/null
cmake --build "$build" "$@"
