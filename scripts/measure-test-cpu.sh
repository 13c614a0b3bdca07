#!/usr/bin/env bash
# The CPU each CTest entry keeps busy, for the weights in cmake/TestWeights.cmake: runs every
# entry whose name matches REGEX (grep -E, default all) alone, one after the other, in a
# display harness of its own, and prints a table: the wall seconds, the CPU seconds (user and
# system) of the entry's processes, those of the harness's servers meanwhile (Xvfb draws and
# copies what a recording captures), and their sum per wall second, rounded up: the CPUs the
# entry needs given to it alone.
#   scripts/measure-test-cpu.sh [REGEX]   (BUILD_DIR, default build: the tree whose tests run)
# The CPU seconds of a process count once it has been waited for, as the shell's `time` says;
# a process left running by a test is not counted. On a busy machine an entry's CPU seconds
# hold, its wall seconds grow (a recording's seconds do not), so its ratio falls: measure on a
# quiet machine, or read the CPU seconds.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
pattern=${1:-.}

if [ -z "${TOLVAR_MEASURE_HARNESS:-}" ]; then
  # A harness of its own (not one already running): its servers are this shell's children.
  unset TOLVAR_HARNESS
  TOLVAR_MEASURE_HARNESS=1 exec "$root/scripts/with-display.sh" "$0" "$@"
fi

# The CPU seconds the harness's servers (children of the harness's shell) have used so far.
harness_cpu() {
  local ticks pid total=0
  ticks=$(getconf CLK_TCK)
  for pid in $(ps --ppid "$PPID" -o pid=); do
    [ "$pid" = "$$" ] && continue
    # utime and stime: fields 14 and 15, counted after the command name's closing parenthesis.
    total=$((total + $(sed 's/.*) //' "/proc/$pid/stat" 2>/dev/null |
      awk '{print $12 + $13}' || echo 0)))
  done
  awk -v t="$total" -v hz="$ticks" 'BEGIN {printf "%.2f", t / hz}'
}

mapfile -t names < <(ctest --test-dir "$build" --show-only=json-v1 |
  python3 -c 'import json, sys; [print(t["name"]) for t in json.load(sys.stdin)["tests"]]')
printf '%-60s %8s %8s %8s %7s %5s  %s\n' test wall_s cpu_s harn_s cpu/s cpus result
TIMEFORMAT='%R %U %S'
times=$(mktemp)
trap 'rm -f "$times"' EXIT
for i in "${!names[@]}"; do
  name=${names[i]}
  grep -qE -- "$pattern" <<<"$name" || continue
  before=$(harness_cpu)
  result=passed
  # ctest's numbers start at 1; `time` writes its line to the block's standard error.
  { time ctest --test-dir "$build" -I "$((i + 1)),$((i + 1))" >/dev/null 2>&1; } 2>"$times" ||
    result=failed
  after=$(harness_cpu)
  read -r wall user sys <"$times"
  awk -v n="$name" -v w="$wall" -v u="$user" -v s="$sys" -v h0="$before" -v h1="$after" \
      -v r="$result" 'BEGIN {
    cpu = u + s; harness = h1 - h0; ratio = w > 0 ? (cpu + harness) / w : 0
    cpus = int(ratio); if (cpus < ratio) cpus++; if (cpus < 1) cpus = 1
    printf "%-60s %8.1f %8.1f %8.1f %7.2f %5d  %s\n", n, w, cpu, harness, ratio, cpus, r
  }'
done
