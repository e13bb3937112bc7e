#!/usr/bin/env bash
# The single-instance example: with none running, a start becomes the first
# instance; later starts' arguments arrive there and they exit 0; once the
# first is gone, the next start is the first. Then rounds of simultaneous
# first starts (8 and 2 at once, 50 rounds each, several rounds at a time in
# temp folders of their own): one first instance per round, which gets every
# other start's arguments, and every other start exits 0.
#   single_instance.sh EXAMPLE [ROUNDS]
source "$(dirname "$0")/lib.sh"
example=$1 rounds=${2:-50}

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

# Killed, so that nothing of it is tidied up but what the system does.
kill -KILL "${pids[0]}"
wait "${pids[0]}" 2>/dev/null || true
"$example" >"$scratch/next.out" 2>"$scratch/next.err" &
pids+=($!)
wait_for "$scratch/next.out" '^first instance$'
"$example" again >"$scratch/fourth.out" 2>"$scratch/fourth.err" ||
  { cat "$scratch/fourth.err"; fail "a start after the first was killed failed"; }
wait_for "$scratch/next.out" '^arguments: \[again\]$'
echo "single-instance: after the first was killed, the next start became the first"

# round DIR COUNT: COUNT starts released together through a FIFO once all
# are ready. Prints what went wrong and fails, or prints nothing.
round() {
  local dir=$1 count=$2 i first=-1 ready=0
  local starts=()
  mkdir -p "$dir"
  mkfifo "$dir/gate"
  : >"$dir/ready"
  for ((i = 0; i < count; i++)); do
    TMPDIR=$dir timeout 120 bash -c 'echo >>"$1/ready"; exec <"$1/gate"; shift; exec "$@"' \
      _ "$dir" "$example" "$(basename "$dir")" "start $i" >"$dir/$i.out" 2>"$dir/$i.err" &
    starts+=($!)
  done
  until ((ready == count)); do
    sleep 0.01
    ready=$(wc -l <"$dir/ready")
  done
  exec {gate}>"$dir/gate"
  local deadline=$((SECONDS + 60))
  until ((first >= 0)); do
    for ((i = 0; i < count; i++)); do
      grep -qx 'first instance' "$dir/$i.out" && first=$i
    done
    ((SECONDS < deadline)) || { echo "$dir: no first instance"; return 1; }
    ((first >= 0)) || sleep 0.02
  done
  local failed=0
  for ((i = 0; i < count; i++)); do
    ((i == first)) && continue
    wait "${starts[i]}" || { echo "$dir: start $i exited $?"; failed=1; }
  done
  exec {gate}>&-
  local want
  want=$(for ((i = 0; i < count; i++)); do ((i == first)) || echo "arguments: [$(basename "$dir")] [start $i]"; done)
  until [[ $(grep -c '^arguments:' "$dir/$first.out") -ge $((count - 1)) ]] || ((SECONDS >= deadline)); do
    sleep 0.02
  done
  kill "${starts[first]}" 2>/dev/null
  wait "${starts[first]}" 2>/dev/null
  local got
  got=$(grep '^arguments:' "$dir/$first.out" | LC_ALL=C sort)
  [[ $got == "$(LC_ALL=C sort <<<"$want")" ]] ||
    { echo "$dir: the first (start $first) printed [$got], want [$want]"; failed=1; }
  local firsts
  firsts=$(cat "$dir"/*.out | grep -cx 'first instance')
  ((firsts == 1)) || { echo "$dir: $firsts first instances"; failed=1; }
  return $failed
}

# At most `parallel` rounds at a time; a round's log holds what went wrong.
parallel=4
mkdir -p "$scratch/rounds"
for count in 8 2; do
  running=()
  for ((r = 0; r < rounds; r++)); do
    dir=$scratch/rounds/$count-$r
    (round "$dir" "$count" >"$scratch/round-$count-$r.log" 2>"$dir.err" ||
      echo "$dir: failed (its stderr: $dir.err)" >>"$scratch/round-$count-$r.log") &
    running+=($!)
    if ((${#running[@]} == parallel)); then
      wait "${running[0]}" || true
      running=("${running[@]:1}")
    fi
  done
  for pid in "${running[@]}"; do wait "$pid" || true; done
  bad=$(cat "$scratch"/round-"$count"-*.log)
  [[ -z $bad ]] || { echo "$bad" >&2; fail "simultaneous starts of $count went wrong"; }
  echo "single-instance: $rounds rounds of $count simultaneous first starts, one first instance each, every argument arrived"
done
