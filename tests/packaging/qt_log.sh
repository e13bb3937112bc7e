#!/usr/bin/env bash
# RouteLogToQt: the library's lines reach the program's Qt message handler
# under kestro.corvel, severities mapped, texts unchanged, from every thread;
# none reaches stderr through glog; QT_LOGGING_RULES silences them. Without
# the call they stay glog's.
#   qt_log.sh PROGRAM
source "$(dirname "$0")/lib.sh"
program=$1
glogLine='^[IWEF][0-9]{8} [0-9:.]+ +[0-9]+ [A-Za-z]+\.cpp:[0-9]+\] '

run() {
  local name=$1
  shift
  "$@" >"$scratch/$name.out" 2>"$scratch/$name.err" ||
    { cat "$scratch/$name.out" "$scratch/$name.err"; fail "$name: the program failed"; }
}
has() { grep -Eq -- "$2" "$scratch/$1" || { cat "$scratch/$1" >&2; fail "$1 lacks /$2/"; }; }
lacks() { ! grep -Eq -- "$2" "$scratch/$1" || { cat "$scratch/$1" >&2; fail "$1 has /$2/"; }; }

run plain "$program" plain "qt-log-$$-plain"
has plain.err "${glogLine}qt-log is ready \(context: qt-log-$$-plain\)$"
lacks plain.out '^kestro\.corvel\|'

context=qt-log-$$-route
run route "$program" route "$context"
lacks route.err "$glogLine"
lacks route.err 'InitGoogleLogging'
# severity by severity, file as glog shows it, the text as glog writes it
has route.out "^kestro\.corvel\|info\|main\|App/IPC/Corvel/Corvel\.cpp\|qt-log is ready \(context: $context\)$"
has route.out "^kestro\.corvel\|critical\|main\|App/IPC/Corvel/Corvel\.cpp\|The context name $context is already in use with the client name qt-log$"
has route.out "^kestro\.corvel\|warning\|main\|App/IPC/Corvel/Corvel\.cpp\|Can't connect to a server and the NO SERVER flag is set \(client: stranded\)$"
# the client thread and the server thread log too
has route.out '^kestro\.corvel\|info\|other\|[^|]*\|Connecting to server at '
has route.out "^kestro\.corvel\|info\|other\|[^|]*\|The client qt-log has been added into the server client list \(context $context\)$"

# rules by severity see the mapped severities
run quieter env QT_LOGGING_RULES='kestro.corvel.info=false' "$program" route "qt-log-$$-quieter"
lacks quieter.out '^kestro\.corvel\|info\|'
has quieter.out '^kestro\.corvel\|critical\|main\|[^|]*\|The context name qt-log-[0-9]+-quieter is already in use'
has quieter.out '^kestro\.corvel\|warning\|main\|[^|]*\|Can.t connect to a server and the NO SERVER flag is set'

run silenced env QT_LOGGING_RULES='kestro.corvel*=false' "$program" route "qt-log-$$-silenced"
has silenced.out '^default\|info\|main\|[^|]*\|the handler is installed$'
lacks silenced.out '^kestro\.corvel\|'
lacks silenced.err "$glogLine"
echo "qt-log: $(grep -c '^kestro\.corvel|' "$scratch/route.out") lines through the handler, none on stderr; none under QT_LOGGING_RULES"
