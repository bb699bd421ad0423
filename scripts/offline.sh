# Sourced by scripts/test, scripts/demo and scripts/bench: a network namespace that has only the loopback
# interface, in which their tests, programs and servers run, so that nothing they start can reach another
# address (a connect or name lookup there fails at once instead of leaving the machine); and a PID namespace
# with a /proc of its own, so that the program's single-instance check (the processes of its name and user)
# sees only the copies this run started, not another checkout's demo or tests on the same machine.
#
#   offline_begin WHO     makes the namespaces (root only: unshare --net --pid --fork --mount-proc, then ip
#                         link set lo up); where they cannot be made it says so and the commands run with
#                         the machine's network and processes
#   "${offline[@]}" CMD   runs CMD inside them (CMD as it is without them); a process id a command inside
#                         writes (nginx's pid file) is the namespace's: stop such a process from inside too
#   offline_end           ends the namespaces' first process, and with it whatever still runs in them (the
#                         exit trap of the sourcing script)
#
# Inside the namespaces already (VORN_OFFLINE=1, as scripts/demo under scripts/test) nothing new is made.

offline=()
offline_holder=""
offline_first=""

offline_begin() {
  local who=$1 holder first i
  if [ "${VORN_OFFLINE:-}" = 1 ]; then
    return 0
  fi
  if [ "$(id -u)" -ne 0 ]; then
    echo "$who: not root, so no loopback-only network namespace: running with the machine's network" >&2
    return 0
  fi
  if ! command -v unshare >/dev/null 2>&1 || ! command -v nsenter >/dev/null 2>&1 || ! command -v ip >/dev/null 2>&1; then
    echo "$who: unshare, nsenter or ip is missing, so no network namespace: running with the machine's network" >&2
    return 0
  fi
  # The namespaces' first process reaps what ends there (a server that went to the background, a copy whose
  # parent has gone) until it is killed, which ends everything in them.
  unshare --net --pid --fork --mount-proc /usr/bin/python3 -c '
import os, time
while True:
    try:
        os.wait()
    except ChildProcessError:
        time.sleep(1)' 2>/dev/null &
  holder=$!
  for i in $(seq 100); do
    kill -0 "$holder" 2>/dev/null || break
    first=$(cat "/proc/$holder/task/$holder/children" 2>/dev/null || true)
    first=${first%% *}
    [ -n "$first" ] && [ "$(readlink "/proc/$first/ns/pid" 2>/dev/null)" != "$(readlink /proc/self/ns/pid)" ] &&
      break
    first=""
    sleep 0.02
  done
  if [ -z "$first" ] || [ "$(readlink "/proc/$first/ns/net" 2>/dev/null)" = "$(readlink /proc/self/ns/net)" ] ||
      ! nsenter --target "$first" --net ip link set lo up 2>/dev/null; then
    [ -n "$first" ] && kill -KILL "$first" 2>/dev/null || true
    kill "$holder" 2>/dev/null || true
    wait "$holder" 2>/dev/null || true
    echo "$who: the namespaces cannot be made here (unshare --net --pid failed): running with the machine's network and processes" >&2
    return 0
  fi
  offline_holder=$holder
  offline_first=$first
  offline=(nsenter --target "$first" --net --pid --mount --wd=. env VORN_OFFLINE=1)
  echo "$who: running offline, in a network namespace with only the loopback interface and a PID namespace of its own"
}

offline_end() {
  if [ -n "$offline_holder" ]; then
    kill -KILL "$offline_first" 2>/dev/null || true
    wait "$offline_holder" 2>/dev/null || true
  fi
  offline_holder=""
  offline_first=""
  offline=()
}
