#!/bin/sh
# /init of the QEMU rig's guest: mounts what the drivers need, then runs /rig/runs, which
# run-rig writes: it loads the parallel-port modules and makes the runs, each framed as
# "=== begin NAME" ... "=== end NAME rc=N" on the console for the host to read, with what the
# run wrote to standard error after its standard output, each line marked "stderr: ".
/bin/busybox --install -s /bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
mount -t securityfs securityfs /sys/kernel/security
mkdir -p /run/lock && chmod 1777 /run/lock # where the backends lock their ports, as on Debian
dmesg -n 1 # kernel messages stay out of the runs' output; a run reads dmesg when it needs them

# run NAME COMMAND...: runs COMMAND without input.
run() {
  name=$1
  shift
  # A state folder of its own, writable once direct has given up root: every run starts as the
  # window does, as the host's reference runs do.
  export KDX620_STATE_DIR=/tmp/state-$name
  mkdir -p -m 1777 "$KDX620_STATE_DIR"
  echo "=== begin $name"
  "$@" </dev/null 2>/tmp/stderr
  rc=$?
  sed 's/^/stderr: /' /tmp/stderr
  echo "=== end $name rc=$rc"
}

# start_move COMMAND...: COMMAND, a move too long to end by itself while the rig runs, in the
# background as $mover; returns once its worker thread runs.
start_move() {
  "$@" &
  mover=$!
  while [ "$(find "/proc/$mover/task" -mindepth 1 -maxdepth 1 2>/dev/null | wc -l)" -lt 2 ] &&
    kill -0 $mover 2>/dev/null; do
    sleep 0.1
  done
}

# stop_move: stops the move as the operator would stop it.
stop_move() {
  kill -TERM $mover
  wait $mover
}

# credentials_during_a_move COMMAND...: COMMAND, a long move; while its worker runs, each
# thread's user and capability sets as "creds" lines; then the move stopped.
credentials_during_a_move() {
  start_move "$@"
  for task in "/proc/$mover/task"/*; do
    grep -E '^(Uid|CapPrm|CapEff):' "$task/status" | tr -s '\t' ' ' | sed 's/^/creds /'
  done
  stop_move
}

# during_a_move "MOVE" COMMAND...: MOVE, a long move, in the background; while its worker runs,
# "holder PID" and COMMAND, whose exit status is the run's; then the move stopped.
during_a_move() {
  # shellcheck disable=SC2086 # MOVE is a list of words
  start_move $1
  shift
  echo "holder $mover"
  "$@"
  rc=$?
  stop_move
  return $rc
}

# shared_with_lp COMMAND...: COMMAND on parport0 while lp has registered there, after who has
# registered, and with what the kernel said to the exclusive claim.
shared_with_lp() {
  ls -1 /proc/sys/dev/parport/parport0/devices
  "$@"
  rc=$?
  dmesg | grep -o 'cannot grant exclusive access for device ppdev0'
  return $rc
}

# The console's reset sequence goes before the first line written: a line of its own.
echo "=== rig start"
. /rig/runs
echo "=== rig done"
poweroff -f
