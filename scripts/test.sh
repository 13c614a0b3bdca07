#!/usr/bin/env bash
# The whole test job on a fresh Debian 12 machine: install, build, run every test
# (the ones that need libobs or X inside the display harness), and meanwhile build the tests of
# the layers without libobs and of the OBS layer again with AddressSanitizer and UBSan (in
# BUILD_DIR-sanitize), then run them there. Tests run side by side, as many as the CPUs the job
# is given (nproc, which honours taskset); those that cannot share the harness's screen hold a
# ctest resource lock, and each test takes as many slots as the CPUs it keeps busy
# (cmake/test_weights.cmake), so that the job asks about as much CPU time as it is given.
# Arguments go to ctest (every run).
# The job ends with a short report: each failed test with the lines that say why, each skipped
# test and why (skips count as passes in ctest's verdict), and the machine the run had: among
# it the load while the tests ran (sampled every 5 s: mean and highest of the machine's
# 1-minute average and of the job's own threads ready to run, also per CPU given).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# Everything the job and its tests put in TMPDIR (the tests, the harness and the recorder
# honour it) goes to a folder of the job's own, removed when the job ends, also on Ctrl-C:
# what a test that crashed or was killed left there goes with it. Without XDG_RUNTIME_DIR the
# harness makes its runtime folder in its state there too, so the recorder's sockets and the
# muxer's private folders (which a killed recorder leaves until the next one starts) stay out
# of the user's.
# TOLVAR_KEEP_TMPDIR=1 (or TOLVAR_KEEP_SCRATCH=1, whose scratch folders are there) keeps it
# and says where it is.
job_tmp=$(mktemp -d -t tolvar-test.XXXXXX)
# Others may pass through it, as through /tmp, but not list it: the listener's test connects
# to a socket in it as another user, whom the socket's own mode and peer check must refuse.
chmod 711 "$job_tmp"
remove_job_tmp() {
  if [ -n "${TOLVAR_KEEP_TMPDIR:-}${TOLVAR_KEEP_SCRATCH:-}" ]; then
    echo "test.sh: the tests' temporary files are kept in $job_tmp" >&2
    return 0
  fi
  # A tmpfs that a killed test left mounted there is taken down first; a process that
  # outlived its test may still be writing, so the removal is tried again a few times.
  awk -v d="$job_tmp/" 'index($2, d) == 1 {print $2}' /proc/self/mounts | sort -r |
    xargs -r -n1 umount -l 2>/dev/null || true
  local try
  for try in 1 2 3 4 5; do
    rm -rf "$job_tmp" 2>/dev/null && return 0
    chmod -R u+rwx "$job_tmp" 2>/dev/null || true
    sleep 1
  done
  echo "test.sh: could not remove $job_tmp" >&2
}
trap remove_job_tmp EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
export TMPDIR=$job_tmp
unset XDG_RUNTIME_DIR
# shellcheck source=load-sampling.sh
. "$root/scripts/load-sampling.sh"
"$root/scripts/install-deps.sh"
"$root/scripts/build.sh"
build=${BUILD_DIR:-$root/build}
sanitize_build="$build-sanitize"
# Each run writes a JUnit file; the output of passed tests is kept whole, since that is where
# a script's own skips show.
results=("$build/test-results.xml" "$sanitize_build/test-results.xml"
         "$sanitize_build/test-results-lumbra.xml")
rm -f "${results[@]}"
junit=(--test-output-size-passed 1048576 --output-junit)
# The file NAME of this job's cgroup for CONTROLLER, v2 first, then v1 (where the controller
# may be mounted alone or joined with others); nothing when there is none.
cgroup_file() {
  local controller=$1 name=$2 v1 v2 dir
  v2=$(sed -n 's/^0:://p' /proc/self/cgroup)
  if [ -r "/sys/fs/cgroup$v2/$name" ]; then echo "/sys/fs/cgroup$v2/$name"; return; fi
  v1=$(awk -F: -v c="$controller" '$2 ~ "(^|,)" c "(,|$)" {print $3}' /proc/self/cgroup)
  for dir in /sys/fs/cgroup/"$controller" /sys/fs/cgroup/"$controller",*; do
    if [ -r "$dir$v1/$name" ]; then echo "$dir$v1/$name"; return; fi
  done
}
# The CPUs the job is given: those it may run on (nproc honours taskset), fewer when its
# cgroup's CPU quota (v2 cpu.max, v1 cfs quota) allows less time than that.
cpus_given() {
  local cpus quota period file
  cpus=$(nproc)
  if file=$(cgroup_file cpu cpu.max) && [ -n "$file" ]; then
    read -r quota period <"$file"
  elif file=$(cgroup_file cpu cpu.cfs_quota_us) && [ -n "$file" ]; then
    quota=$(cat "$file") period=$(cat "${file%_quota_us}_period_us")
  fi
  if [[ ${quota:-max} =~ ^[0-9]+$ ]] && [ "${period:-0}" -gt 0 ]; then
    local allowed=$(((quota + period - 1) / period))
    if [ "$allowed" -lt "$cpus" ]; then cpus=$((allowed > 0 ? allowed : 1)); fi
  fi
  echo "$cpus"
}
cpus=$(cpus_given)
jobs=(-j "$cpus")
status=0

# The layers without libobs with leak detection, then the OBS layer's tests without it:
# libobs, Mesa and the plugin modules keep allocations until the process ends. Only these
# test binaries are built there; the recorder's tests, the black-box tests of the executable
# and the fuzz targets (sanitized on their own) stay in the first run. The tree builds while
# the first run's tests run, on the CPU time they leave (nice 19): at the same priority its
# compilers took the CPUs from the recordings beside them, whose encoders then fell so far
# behind that libobs ended them. Once those tests are done, what is left of it builds at the
# job's own priority: beside other busy processes a build at nice 19 gets next to no CPU time.
# (It is interrupted and started again, which keeps what it built: raising a priority takes a
# right the job may not have.) Its output goes to a log shown when it fails.
sanitized=(tolvar_support_tests tolvar_logging_tests tolvar_transport_tests)
mkdir -p "$sanitize_build"
sanitize_log="$sanitize_build/build.log"
sanitize_env=(BUILD_DIR="$sanitize_build" SANITIZE=1)
sanitize_targets=(--target "${sanitized[@]}" lumbra_tests)
rm -f "$sanitize_log"
# In a process group of its own (job control, for this one start), so that the interrupt
# reaches the whole build; a job that ends early, or is stopped, interrupts it too. It stays in
# the job's session, where its nice value counts against the tests' processes
# (scripts/with-display.sh says why nothing of the job opens a session of its own).
set -m
env "${sanitize_env[@]}" nice -n 19 "$root/scripts/build.sh" "${sanitize_targets[@]}" \
  >>"$sanitize_log" 2>&1 &
sanitize_pid=$!
set +m
interrupt_sanitize_build() { kill -TERM -- "-$sanitize_pid" 2>/dev/null || true; }
load_samples=$(mktemp)
end_load_sampling() { stop_load_sampler; rm -f "$load_samples"; }
end_job() {
  interrupt_sanitize_build
  wait "$sanitize_pid" 2>/dev/null || true
  end_load_sampling
  remove_job_tmp
}
trap end_job EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
start_load_sampler "$load_samples" $$

"$root/scripts/with-display.sh" ctest --test-dir "$build" --output-on-failure "${jobs[@]}" \
  "${junit[@]}" "${results[0]}" "$@" || status=$?

interrupt_sanitize_build
wait "$sanitize_pid" || true
if env "${sanitize_env[@]}" "$root/scripts/build.sh" "${sanitize_targets[@]}" \
  >>"$sanitize_log" 2>&1; then
  labels=$(IFS='|'; echo "^(${sanitized[*]})\$")
  export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
  ASAN_OPTIONS=detect_leaks=1 "$root/scripts/with-display.sh" ctest --test-dir "$sanitize_build" \
    --output-on-failure "${jobs[@]}" "${junit[@]}" "${results[1]}" -L "$labels" "$@" ||
    status=$?
  ASAN_OPTIONS=detect_leaks=0 "$root/scripts/with-display.sh" ctest --test-dir "$sanitize_build" \
    --output-on-failure "${jobs[@]}" "${junit[@]}" "${results[2]}" -L '^lumbra_tests$' "$@" ||
    status=$?
else
  cat "$sanitize_log" >&2
  echo "test.sh: the sanitizer tree did not build" >&2
  status=1
fi

written=()
for file in "${results[@]}"; do [ -f "$file" ] && written+=("$file"); done
if [ ${#written[@]} -gt 0 ]; then
  "$root/scripts/test-report.py" "${written[@]}" || status=1
fi
# The task limit of this job's cgroup, when it has one.
pids_max() {
  local file
  file=$(cgroup_file pids pids.max)
  if [ -n "$file" ]; then cat "$file"; else echo none; fi
}
stop_load_sampler
# "mean M, highest H (m and h per CPU given)" of a column of the load samples.
load_seen() {
  local low mean high
  read -r low mean high < <(load_stats "$load_samples" "$1") || return 0
  awk -v m="$mean" -v h="$high" -v c="$cpus" \
    'BEGIN {printf "mean %.1f, highest %.1f (%.2f and %.2f per CPU given)", m, h, m / c, h / c}'
}
echo "test.sh: $cpus CPUs given ($(nproc) usable), load (1-minute average) $(load_seen 1)," \
  "the job's own $(load_seen 2)," \
  "$(df -h --output=avail "$build" | tail -1 | tr -d ' ') free for the build," \
  "$(df -h --output=avail /tmp | tail -1 | tr -d ' ') in /tmp, processes $(ulimit -u)" \
  "(cgroup $(pids_max)), files $(ulimit -n)," \
  "$((SECONDS / 60)) min, exit $status"
exit $status
