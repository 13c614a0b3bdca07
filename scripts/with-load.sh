#!/usr/bin/env bash
# Runs a command beside a loaded machine: N busy processes per CPU (the CPUs this shell may
# use), started before the command and ended by pid after it, whatever way it ends. Says the
# load it saw (the 1-minute load average, sampled every 5 s while the command ran: lowest,
# mean, highest) on standard error and exits with the command's status.
#   scripts/with-load.sh N CMD…
set -euo pipefail
if [ $# -lt 2 ] || ! [[ $1 =~ ^[0-9]+$ ]]; then
  echo "usage: $0 N CMD… (N busy processes per CPU)" >&2
  exit 2
fi
per_cpu=$1
shift
root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=load-sampling.sh
. "$root/scripts/load-sampling.sh"
cpus=$(nproc)
busy=()
samples=
stop_load() {
  if [ ${#busy[@]} -gt 0 ]; then kill "${busy[@]}" 2>/dev/null || true; fi
  stop_load_sampler
  wait 2>/dev/null || true
  if [ -n "$samples" ]; then rm -f "$samples"; fi
}
trap stop_load EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
for ((i = 0; i < per_cpu * cpus; i++)); do
  # A plain busy loop in a shell of its own, niced like a build beside us would not be.
  bash -c 'while :; do :; done' &
  busy+=($!)
done
samples=$(mktemp)
start_load_sampler "$samples"
echo "with-load: ${#busy[@]} busy processes on $cpus CPUs" >&2
status=0
"$@" || status=$?
cut -d' ' -f1 /proc/loadavg >>"$samples"
stop_load_sampler
read -r low mean high < <(load_stats "$samples" 1)
printf "with-load: load seen (1-minute average) lowest %.1f, mean %.1f, highest %.1f on %d CPUs\n" \
  "$low" "$mean" "$high" "$cpus" >&2
exit $status
