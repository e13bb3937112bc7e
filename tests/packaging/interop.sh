#!/usr/bin/env bash
# A Qt 5 and a Qt 6 build in one context, as `corvel chat` processes: the Qt 5
# member hosts and the Qt 6 one joins; messages and results flow both ways;
# the host quits, the Qt 6 member takes over, a new Qt 5 member joins it.
# Every message must arrive and every result must be Ok.
#   interop.sh QT5-CORVEL QT6-CORVEL
source "$(dirname "$0")/lib.sh"
qt5=$1 qt6=$2
context=interop-$$-$RANDOM
declare -A input

# member NAME TOOL: a chat process fed through a FIFO.
member() {
  local name=$1 tool=$2
  mkfifo "$scratch/$name.in"
  "$tool" chat "$context" "$name" --json --verbose <"$scratch/$name.in" \
    >"$scratch/$name.out" 2>"$scratch/$name.err" &
  pids+=($!)
  exec {fd}>"$scratch/$name.in"
  input[$name]=$fd
}
tell() { echo "$2" >&"${input[$1]}"; }
saw() { wait_for "$scratch/$1.out" "$2" 30; }
joined() { saw "$1" "\"event\":\"joined\",\"who\":\"$2\""; }
got() { saw "$1" "\"event\":\"message\",\"from\":\"$2\",\"text\":\"$3\""; }

member a "$qt5"
joined a a
grep -q "The server has been initialized on " "$scratch/a.err" || fail "the Qt 5 member a does not host"
member b "$qt6"
joined a b
joined b a

tell a "to b from-qt5"
tell b "to a from-qt6"
tell b "say qt6-to-all"
got b a from-qt5
got a b from-qt6
got a b qt6-to-all
got b b qt6-to-all

tell a "wait-sent 10000"
saw a '"event":"wait","what":"sent","ok":true'
tell a quit
saw b '"event":"quit","who":"a"'
# Queued while b has no server; it must arrive once b hosts.
tell b "say during-handover"
got b b during-handover
wait_for "$scratch/b.err" "The server has been initialized on " 30

member c "$qt5"
joined c b
joined b c
tell c "to b from-new-qt5"
tell b "to c from-qt6-host"
got b c from-new-qt5
got c b from-qt6-host
for m in b c; do
  tell "$m" "wait-sent 10000"
  saw "$m" '"event":"wait","what":"sent","ok":true'
  tell "$m" quit
done
for pid in "${pids[@]}"; do wait "$pid" || fail "a member exited with status $?"; done

results=$(cat "$scratch"/{a,b,c}.out | grep -c '"event":"result"')
bad=$(cat "$scratch"/{a,b,c}.out | grep '"event":"result"' | grep -vc '"code":"Ok"' || true)
((results == 7)) || fail "$results results, want 7"
((bad == 0)) || fail "$bad results other than Ok"
echo "interop: Qt 5 host, Qt 6 member, hand-over to Qt 6, new Qt 5 member: 7 results, all Ok"
