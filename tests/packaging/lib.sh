# Shared by the packaging scripts: a private scratch folder, removed on exit,
# and a wait on a file's contents.
set -euo pipefail
scratch=$(mktemp -d "${TMPDIR:-/tmp}/corvel-pkg.XXXXXX")
pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  rm -rf "$scratch"
}
trap cleanup EXIT
export TMPDIR=$scratch

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# wait_for FILE EXTENDED-REGEX [SECONDS]
wait_for() {
  local file=$1 pattern=$2 deadline=$((SECONDS + ${3:-30}))
  until grep -Eq -- "$pattern" "$file" 2>/dev/null; do
    ((SECONDS < deadline)) || { echo "--- $file:" >&2; cat "$file" >&2 || true; fail "no /$pattern/ in $file"; }
    sleep 0.05
  done
}
