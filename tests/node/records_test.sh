#!/usr/bin/env bash
# The process records of tools/node/node and tools/controlplane/controlplane:
# stop signals a recorded process only while its id and start time both
# match (an id whose start time differs names a stranger: it is left alone,
# and the stop still cleans up), start refuses a directory whose recorded
# holder still runs, and no command works on a directory whose lock another
# one holds. The recorded "processes" are sleeps of this test; no node runs.
#
#   tests/node/records_test.sh SOURCE_DIR
set -euo pipefail

SRC=$(cd "${1:?usage: records_test.sh SOURCE_DIR}" && pwd)
NODE=$SRC/tools/node/node
CONTROLPLANE=$SRC/tools/controlplane/controlplane
WORK=$(mktemp -d "${TMPDIR:-/tmp}/records-test.XXXXXX")
SLEEPS=()
cleanup() {
  local p
  for p in "${SLEEPS[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$WORK"
}
trap cleanup EXIT
failures=0
ok() { echo "  ok   $*"; }
fail() {
  echo "  FAIL $*" >&2
  failures=$((failures + 1))
}

# The start time of process PID (field 22 of its stat; fields 3 on follow the
# last ") ").
# shellcheck disable=SC2086
start_time() { local s; s=$(cat "/proc/$1/stat"); s=${s##*) }; set -- $s; echo "${20}"; }
# A process of this test to record; its id in SLEEPER.
new_sleeper() {
  sleep 600 &
  SLEEPER=$!
  SLEEPS+=("$SLEEPER")
}
running() { [ -e "/proc/$1" ] && [ "$(awk '{print $3}' "/proc/$1/stat")" != Z ]; }
# Ended within 15 s (stop's grace before KILL is 10 s).
ended() {
  local end=$((SECONDS + 15))
  while [ $SECONDS -lt $end ]; do
    running "$1" || return 0
    sleep 0.1
  done
  return 1
}

# tool, record: the record's start time is the sleeper's own ("same") or
# another ("differs"); the sleeper must end exactly when it is the same.
for tool in node controlplane; do
  for record in same differs; do
    dir=$WORK/$tool-$record
    mkdir -p "$dir"
    new_sleeper
    start=$(start_time "$SLEEPER")
    [ "$record" = same ] || start=$((start + 1))
    name=holder
    [ "$tool" = node ] || name=etcd
    echo "$SLEEPER $name $start" >"$dir/pids"
    if [ "$tool" = node ]; then
      "$NODE" stop "$dir" >"$WORK/out" 2>&1 || { fail "$tool stop ($record start time) failed: $(cat "$WORK/out")"; continue; }
    else
      "$CONTROLPLANE" stop "$dir" >"$WORK/out" 2>&1 || { fail "$tool stop ($record start time) failed: $(cat "$WORK/out")"; continue; }
    fi
    if [ "$record" = same ]; then
      ended "$SLEEPER" && ok "$tool stop ended the recorded process (same id and start time)" ||
        fail "$tool stop left the recorded process $SLEEPER running"
    else
      running "$SLEEPER" && ok "$tool stop left process $SLEEPER alone (its start time differs from the record)" ||
        fail "$tool stop signalled process $SLEEPER, whose start time differs from the record"
    fi
    [ ! -e "$dir/pids" ] && ok "$tool stop removed the records" || fail "$tool stop left $dir/pids"
  done
done

# start refuses a directory whose recorded holder still runs, and keeps its
# records.
dir=$WORK/running
mkdir -p "$dir"
new_sleeper
echo "$SLEEPER holder $(start_time "$SLEEPER")" >"$dir/pids"
cp "$dir/pids" "$WORK/pids-before"
if "$NODE" start "$dir" >"$WORK/out" 2>&1; then
  fail "start took a directory whose node still runs"
else
  grep -q "a node runs in $dir" "$WORK/out" && ok "start refused the directory: $(cat "$WORK/out")" ||
    fail "start failed without naming the running node: $(cat "$WORK/out")"
fi
running "$SLEEPER" && cmp -s "$dir/pids" "$WORK/pids-before" && ok "the running holder and its records stay" ||
  fail "start touched the running node (holder running: $(running "$SLEEPER" && echo yes || echo no))"

# No command works on a directory whose lock another one holds.
if flock -n "$dir" "$NODE" stop "$dir" >"$WORK/out" 2>&1; then
  fail "stop worked on a directory whose lock another command held"
else
  grep -q "another node command is working on $dir" "$WORK/out" && ok "stop refused the locked directory" ||
    fail "stop failed without naming the lock: $(cat "$WORK/out")"
fi
running "$SLEEPER" || fail "stop on the locked directory ended the holder"

if [ "$failures" -gt 0 ]; then
  echo "records_test: $failures check(s) failed" >&2
  exit 1
fi
echo "records_test: every check passed"
