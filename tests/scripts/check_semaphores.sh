#!/usr/bin/env bash
# scripts/check-semaphores.sh fails a step that leaves a semaphore set behind,
# passes the step's own status through, and is not failed by a set that a
# process outside the step makes while the step runs.
#   check_semaphores.sh PATH/TO/check-semaphores.sh
set -euo pipefail
check=$1
work=$(mktemp -d)
outside=""
cleanup() {
  [[ -n $outside ]] && ipcrm -s "$outside" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

if ! unshare --ipc true 2>/dev/null && ! unshare --user --map-current-user --ipc true 2>/dev/null; then
  echo "no IPC namespace can be made here" >&2
  exit 77
fi

# A step that makes a set and leaves it fails, and the set is named.
if bash "$check" ipcmk -S 1 >"$work/leak.out" 2>&1; then fail "a leaked set passed"; fi
grep -q "left behind" "$work/leak.out" || fail "no report of the leak: $(cat "$work/leak.out")"

# A clean step passes its own status through.
bash "$check" true >/dev/null || fail "a clean step failed"
status=0
bash "$check" bash -c 'exit 3' >/dev/null 2>&1 || status=$?
[[ $status -eq 3 ]] || fail "the step's status 3 came back as $status"

# A set made outside while the step runs: the step says it has begun, then
# waits until the set exists.
mkfifo "$work/begun" "$work/made"
bash "$check" bash -c "echo begun >'$work/begun'; read -r _ <'$work/made'" \
  >"$work/outside.out" 2>&1 &
step=$!
read -r _ <"$work/begun"
outside=$(ipcmk -S 1 | awk '{ print $NF }')
echo made >"$work/made"
status=0
wait "$step" || status=$?
[[ $status -eq 0 ]] || fail "a set made outside the step failed it: $(cat "$work/outside.out")"
ipcs -s -i "$outside" >/dev/null || fail "the outside set is gone"
echo "check-semaphores: all cases hold"
