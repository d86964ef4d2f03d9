# shellcheck shell=bash
# Process records of the tools that start daemons (tools/controlplane/
# controlplane, tools/node/node). Sourced.
#
# A record is one line "PID NAME START" of a pids file: START is the
# process's start time (field 22 of /proc/PID/stat, in clock ticks since
# boot). An id names another process once the recorded one ended (after a
# reboot, every recorded id may), so a recorded process counts as running,
# and is signalled, only while a process with that id and that start time
# runs. A record without a start time (or with "-") matches nothing.

# "STATE START" of process PID (fields 3 and 22 of its stat), or fails when
# there is no such process.
proc_stat() {
  local stat
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
  # The command name (field 2) may hold spaces and parentheses: the fields
  # from 3 on follow its last ") ".
  stat=${stat##*) }
  # shellcheck disable=SC2086
  set -- $stat
  [ -n "${20:-}" ] || return 1
  echo "$1 ${20}"
}

# Appends the record of a process just started (its id and name) to FILE.
record_process() { # file pid name
  local state start
  read -r state start < <(proc_stat "$2") || start=-
  echo "$2 $3 ${start:--}" >>"$1"
}

# True while the process of a record runs: same id, same start time, and
# not ended (a zombie whose parent has not reaped it counts as ended).
record_runs() { # pid start
  local state start
  [ -n "${1:-}" ] && [ -n "${2:-}" ] && [ "$2" != - ] || return 1
  read -r state start < <(proc_stat "$1") || return 1
  [ "$start" = "$2" ] && [ "$state" != Z ] && [ "$state" != X ]
}

# "PID START" of the record named NAME in FILE (the last one), if any.
record_of() { # file name
  awk -v n="$2" '$2 == n { p = $1; s = ($3 == "" ? "-" : $3) } END { if (p != "") print p, s }' "$1" 2>/dev/null
}

# Sends SIGNAL to the process of a record, only while it still runs.
signal_record() { # signal pid start
  record_runs "$2" "$3" || return 0
  kill "-$1" "$2" 2>/dev/null || true
}

# Ends the process of a record: TERM, then KILL once GRACE seconds passed.
end_record() { # pid start grace
  local end=$((SECONDS + $3))
  record_runs "$1" "$2" || return 0
  kill -TERM "$1" 2>/dev/null || true
  while [ $SECONDS -lt "$end" ]; do
    record_runs "$1" "$2" || return 0
    sleep 0.1
  done
  signal_record KILL "$1" "$2"
}

# Holds an exclusive lock on directory DIR on file descriptor 8 for the rest
# of the calling process, or fails at once when another command holds it.
# The descriptor is not passed on to the daemons (spawn closes it).
lock_directory() { # dir
  exec 8<"$1"
  flock -n 8
}
