#!/usr/bin/env bash
# Display harness: runs a command with a headless X display (Xvfb 1280x720x24), the
# openbox window manager, a PulseAudio daemon with a null sink and one ordinary X client
# (xclock), then stops all of them by pid. DISPLAY and PULSE_SERVER are exported.
# The servers run in process groups of their own: a terminal's Ctrl-C reaches the command
# alone, which can then still finish its work on the display (a recording saves its file), and
# the harness stops them once the command has ended and exits with its code. They stay in the
# harness's session: where the kernel groups each session's processes for CPU time
# (autogroup), this one (6.18) left one such group runnable without a CPU for minutes beside
# another whose threads came and went (an X server killed took 46 s to end, a test's own
# thread waited 116 s, on 2 loaded CPUs), so nothing the tests start opens a session of its own.
# When TOLVAR_HARNESS is already set, the command runs in the existing harness.
set -uo pipefail

if [ -n "${TOLVAR_HARNESS:-}" ]; then exec "$@"; fi

# Starts a command in the background in a process group of its own; its pid goes to pids.
in_own_group() {
  set -m
  "$@" &
  pids+=($!)
  set +m
}

# The harness's state (and its runtime folder, unless XDG_RUNTIME_DIR is set) in TMPDIR: the
# test job gives it a folder of its own, removed with whatever a killed harness left.
state=$(mktemp -d -t tolvar-harness.XXXXXX)
pids=()
cleanup() {
  for ((i=${#pids[@]}-1; i>=0; i--)); do kill "${pids[i]}" 2>/dev/null; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null; done
  rm -rf "$state"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# A free display number: Xvfb writes the one it took to the file descriptor we give it. Two
# servers that start at the same moment can go for the same number, and the one that loses
# ends ("server already running"): another is started, which finds the next one free.
for _ in 1 2 3 4 5; do
  exec {dfd}>"$state/display"
  # -noreset: a short-lived client (xprop below) must not reset the server when it happens
  # to be the last one to disconnect.
  in_own_group Xvfb -displayfd "$dfd" -screen 0 1280x720x24 -nolisten tcp -noreset >"$state/xvfb.log" 2>&1
  exec {dfd}>&-
  for _ in $(seq 100); do
    [ -s "$state/display" ] && break
    kill -0 "${pids[-1]}" 2>/dev/null || break
    sleep 0.1
  done
  [ -s "$state/display" ] && break
  kill "${pids[-1]}" 2>/dev/null; wait "${pids[-1]}" 2>/dev/null
  unset 'pids[-1]'
done
if [ ! -s "$state/display" ]; then cat "$state/xvfb.log" >&2; echo "harness: Xvfb did not start" >&2; exit 1; fi
export DISPLAY=":$(head -n1 "$state/display")"

# Waits up to 60 s (a loaded machine's start) until CMD… succeeds; else shows LOG (unless it
# is -) and fails saying WHAT did not come.
#   wait_for WHAT LOG CMD…
wait_for() {
  local what=$1 log=$2 end=$((SECONDS + 60))
  shift 2
  until "$@"; do
    if [ $SECONDS -ge $end ]; then
      if [ "$log" != - ]; then cat "$log" >&2; fi
      echo "harness: no $what within 60 s" >&2
      exit 1
    fi
    sleep 0.1
  done
}

# Whether xprop shows TEXT in the root window's PROPERTY.
root_shows() {
  [[ $(timeout 10 xprop -root "$1" 2>/dev/null) == *"$2"* ]]
}

in_own_group openbox --sm-disable >"$state/openbox.log" 2>&1
# xclock only once openbox has finished its start, which its client list (empty) marks: a
# window mapped before, even once _NET_SUPPORTING_WM_CHECK is set, can stay unmanaged for good.
wait_for "openbox's client list" - root_shows _NET_CLIENT_LIST '_NET_CLIENT_LIST(WINDOW)'

export XDG_RUNTIME_DIR=${XDG_RUNTIME_DIR:-$state/runtime}
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
pulse_socket="$state/pulse-native"
in_own_group pulseaudio -n --daemonize=no --exit-idle-time=-1 --disallow-exit --use-pid-file=no \
  --load="module-native-protocol-unix auth-anonymous=1 socket=$pulse_socket" \
  --load="module-null-sink sink_name=tolvar_null" \
  --load="module-always-sink" >"$state/pulse.log" 2>&1
export PULSE_SERVER="unix:$pulse_socket"

in_own_group xclock -geometry 200x200+50+50 >"$state/xclock.log" 2>&1

# Wait until the window manager lists xclock and pulse answers.
wait_for "xclock in openbox's client list" - root_shows _NET_CLIENT_LIST 'window id # 0x'
wait_for "PulseAudio socket" "$state/pulse.log" test -S "$pulse_socket"

export TOLVAR_HARNESS=1
# While the command runs, a Ctrl-C or SIGTERM is the command's to act on; the shell runs
# this trap only once the command has ended, and the harness still ends with its code.
trap ':' INT TERM
"$@"
exit $?
