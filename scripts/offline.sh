# Sourced by scripts/test, scripts/demo and scripts/bench: a network namespace that has only the loopback
# interface, in which their tests, programs and servers run, so that nothing they start can reach another
# address (a connect or name lookup there fails at once instead of leaving the machine).
#
#   offline_begin WHO     makes the namespace (root only: unshare --net, then ip link set lo up); where it
#                         cannot be made it says so and the commands run with the machine's network
#   "${offline[@]}" CMD   runs CMD inside it (CMD as it is without one)
#   offline_end           ends the namespace's holder process (the exit trap of the sourcing script)
#
# Inside a namespace already (VORN_OFFLINE=1, as scripts/demo under scripts/test) nothing new is made.

offline=()
offline_holder=""

offline_begin() {
  local who=$1 holder i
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
  unshare --net sleep infinity 2>/dev/null &
  holder=$!
  for i in $(seq 100); do
    kill -0 "$holder" 2>/dev/null || break
    [ "$(readlink "/proc/$holder/ns/net" 2>/dev/null)" != "$(readlink /proc/self/ns/net)" ] && break
    sleep 0.02
  done
  if ! kill -0 "$holder" 2>/dev/null ||
      [ "$(readlink "/proc/$holder/ns/net" 2>/dev/null)" = "$(readlink /proc/self/ns/net)" ] ||
      ! nsenter --target "$holder" --net ip link set lo up 2>/dev/null; then
    kill "$holder" 2>/dev/null || true
    wait "$holder" 2>/dev/null || true
    echo "$who: a network namespace cannot be made here (unshare --net failed): running with the machine's network" >&2
    return 0
  fi
  offline_holder=$holder
  offline=(nsenter --target "$holder" --net env VORN_OFFLINE=1)
  echo "$who: running offline, in a network namespace with only the loopback interface"
}

offline_end() {
  if [ -n "$offline_holder" ]; then
    kill "$offline_holder" 2>/dev/null || true
    wait "$offline_holder" 2>/dev/null || true
  fi
  offline_holder=""
  offline=()
}
