# The load seen while a command runs, for scripts/with-load.sh and scripts/test.sh (which
# source this file).
#   start_load_sampler FILE [ROOT]  every 5 s, appends a line to FILE: the 1-minute load
#       average, then (given the pid ROOT) ROOT's own load at that moment
#   stop_load_sampler               ends the sampler, by its pid
#   load_stats FILE COLUMN          "lowest mean highest" of a column of FILE (1: the
#                                   machine's, 2: ROOT's), nothing when it holds no sample
# ROOT's own load is what the load average counts, taken from ROOT's process tree alone: its
# threads running or ready to run (state R) or in uninterruptible sleep (D). The average mixes
# it with whatever else the machine runs; on a quiet machine the two agree.

load_sampler=

# The threads of ROOT's process tree that count in the load, those of EXCLUDE's subtree (the
# sampler itself, its `ps` running) left out.
tree_load() {
  local root=$1 exclude=$2
  ps -e -L -o pid=,ppid=,stat= | awk -v root="$root" -v exclude="$exclude" '
    { parent[$1] = $2; if ($3 ~ /^[RD]/) busy[$1]++ }
    END {
      for (pid in parent) {
        for (p = pid; p != "" && p > 1 && p != root && p != exclude; p = parent[p]) {}
        if (p == root && pid != exclude) count += busy[pid]
      }
      print count + 0
    }'
}

start_load_sampler() {
  local file=$1 root=${2:-}
  (
    while :; do
      if [ -n "$root" ]; then
        echo "$(cut -d' ' -f1 /proc/loadavg) $(tree_load "$root" "$BASHPID")"
      else
        cut -d' ' -f1 /proc/loadavg
      fi >>"$file"
      sleep 5
    done
  ) &
  load_sampler=$!
}

stop_load_sampler() {
  if [ -n "$load_sampler" ]; then
    kill "$load_sampler" 2>/dev/null || true
    wait "$load_sampler" 2>/dev/null || true
  fi
  load_sampler=
}

load_stats() {
  awk -v c="$2" '
    $c != "" { if (!n++ || $c < low) low = $c; if (n == 1 || $c > high) high = $c; sum += $c }
    END { if (n) printf "%s %s %s\n", low, sum / n, high }' "$1"
}
