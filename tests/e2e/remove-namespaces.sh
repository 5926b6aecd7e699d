#!/usr/bin/env bash
# Removes the network namespaces whose names begin with the given prefix, after ending the
# processes that the end-to-end tests started inside them, and the file systems that the tests
# mounted under a source name with that prefix. Each name carries the test process's id after the
# prefix; names of a process that still runs belong to a test run beside this one and stay.
set -uo pipefail
prefix="${1:?prefix}"
[ "$(id -u)" -eq 0 ] || exit 0

# Whether the process whose id a name carries after the prefix is still running.
owner_alive() {
  local owner
  owner=$(printf '%s' "${1#"$prefix"}" | grep -oE '[0-9]+' | head -n 1)
  [ -n "$owner" ] && [ -d "/proc/$owner" ]
}

command -v ip >/dev/null 2>&1 || exit 0
for ns in $(ip netns list 2>/dev/null | awk '{print $1}' | grep "^${prefix}" || true); do
  owner_alive "$ns" && continue
  for pid in $(ip netns pids "$ns" 2>/dev/null); do kill -KILL "$pid" 2>/dev/null || true; done
  ip netns del "$ns" 2>/dev/null || true
done
awk -v p="$prefix" 'index($1, p) == 1 {print $1, $2}' /proc/mounts 2>/dev/null | while read -r source at; do
  owner_alive "$source" && continue
  umount -l "$at" 2>/dev/null || true
done
exit 0
