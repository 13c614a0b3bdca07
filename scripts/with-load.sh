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
cpus=$(nproc)
busy=()
sampler=
stop_load() {
  if [ ${#busy[@]} -gt 0 ]; then kill "${busy[@]}" 2>/dev/null || true; fi
  if [ -n "$sampler" ]; then kill "$sampler" 2>/dev/null || true; fi
  wait 2>/dev/null || true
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
(
  while :; do
    cut -d' ' -f1 /proc/loadavg >>"$samples"
    sleep 5
  done
) &
sampler=$!
echo "with-load: ${#busy[@]} busy processes on $cpus CPUs" >&2
status=0
"$@" || status=$?
cut -d' ' -f1 /proc/loadavg >>"$samples"
stop_load
busy=()
sampler=
awk -v cpus="$cpus" '
  NR == 1 { low = $1; high = $1 }
  { sum += $1; if ($1 < low) low = $1; if ($1 > high) high = $1 }
  END { if (NR) printf "with-load: load seen (1-minute average) lowest %.1f, mean %.1f, highest %.1f on %d CPUs\n", low, sum / NR, high, cpus }
' "$samples" >&2
rm -f "$samples"
exit $status
