#!/usr/bin/env bash
# The single-instance example: with none running, a start becomes the first
# instance; a second start's arguments arrive there and it exits 0.
#   single_instance.sh EXAMPLE
source "$(dirname "$0")/lib.sh"
example=$1

"$example" >"$scratch/first.out" 2>"$scratch/first.err" &
pids+=($!)
wait_for "$scratch/first.out" '^first instance$'

"$example" open "two words" "" >"$scratch/second.out" 2>"$scratch/second.err" ||
  { cat "$scratch/second.err"; fail "second start failed"; }
wait_for "$scratch/first.out" '^arguments: \[open\] \[two words\] \[\]$'
"$example" >"$scratch/third.out" 2>"$scratch/third.err" || { cat "$scratch/third.err"; fail "third start failed"; }
wait_for "$scratch/first.out" '^arguments:$'
[[ ! -s $scratch/second.out && ! -s $scratch/third.out ]] || fail "later starts printed output"
kill -0 "${pids[0]}" || fail "the first instance is gone"
echo "single-instance: the first got both starts' arguments"
