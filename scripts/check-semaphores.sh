#!/usr/bin/env bash
# Runs a command in an IPC namespace of its own and fails when the command
# leaves System V semaphores behind in it (ipcs -s). Semaphores that other
# processes on the machine make meanwhile live outside that namespace, so
# they cannot fail the step. Otherwise it exits with the command's status.
#   scripts/check-semaphores.sh COMMAND [ARGUMENTS...]
# Needs root, or unprivileged user namespaces for unshare --user.
set -euo pipefail

if [[ ${1:-} != --in-own-namespace ]]; then
  if [[ $(id -u) -eq 0 ]]; then
    isolate=(unshare --ipc)
  else
    isolate=(unshare --user --map-current-user --ipc)
  fi
  exec "${isolate[@]}" bash "$0" --in-own-namespace "$@"
fi
shift

# Every set in the namespace counts, whoever owns it: only the step runs here.
semaphores() { ipcs -s | awk '$2 ~ /^[0-9]+$/ { print $1, $2, $3 }' | sort; }

before=$(semaphores)
status=0
"$@" || status=$?
left=$(comm -13 <(printf '%s\n' "$before") <(semaphores) | sed '/^$/d')
if [[ -n $left ]]; then
  echo "check-semaphores: left behind (key semid owner):" >&2
  printf '%s\n' "$left" >&2
  exit 1
fi
echo "check-semaphores: none left behind"
exit "$status"
