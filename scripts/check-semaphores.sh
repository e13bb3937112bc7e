#!/usr/bin/env bash
# Runs a command and fails when it leaves System V semaphores behind: those
# of this user that exist afterwards and did not before (ipcs -s). Otherwise
# it exits with the command's status.
#   scripts/check-semaphores.sh COMMAND [ARGUMENTS...]
set -euo pipefail

owned() { ipcs -s | awk -v user="$(id -un)" '$3 == user { print $1, $2 }' | sort; }

before=$(owned)
status=0
"$@" || status=$?
after=$(owned)
left=$(comm -13 <(printf '%s\n' "$before") <(printf '%s\n' "$after") | sed '/^$/d')
if [[ -n $left ]]; then
  echo "check-semaphores: left behind (key semid):" >&2
  printf '%s\n' "$left" >&2
  exit 1
fi
echo "check-semaphores: none left behind"
exit "$status"
