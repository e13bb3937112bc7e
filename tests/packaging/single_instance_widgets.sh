#!/usr/bin/env bash
# The Qt Widgets single-instance example, on the offscreen platform: a later
# start's arguments reach the first, which raises its window, and the later
# start exits 0.
#   single_instance_widgets.sh EXAMPLE
source "$(dirname "$0")/lib.sh"
example=$1
export QT_QPA_PLATFORM=offscreen

"$example" >"$scratch/first.out" 2>"$scratch/first.err" &
pids+=($!)
wait_for "$scratch/first.err" 'This instance of corvel-single-instance-widgets-example is the primary'
"$example" a.txt b.txt >"$scratch/second.out" 2>"$scratch/second.err" ||
  { cat "$scratch/second.err"; fail "the second start failed"; }
wait_for "$scratch/first.err" '^raised for: a\.txt$'
grep -q '^b\.txt$' "$scratch/first.err" || fail "the message lost its second line"
kill -0 "${pids[0]}" || fail "the first instance is gone"
echo "single-instance-widgets: the first raised its window for the second start"
