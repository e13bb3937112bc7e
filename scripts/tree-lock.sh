# Sourced by the scripts that build a tree. CI builds the later trees beside
# the earlier suites (.ci/run); a script that needs a tree another build has
# in hand waits for it, and then finds it built.
#   lock_tree DIR ... unlock_tree
lock_tree() {
  mkdir -p "$1"
  exec {treeLock}>"$1/.corvel-build-lock"
  flock "$treeLock"
}
unlock_tree() { exec {treeLock}>&-; }

# CORVEL_BUILD_ONLY=1: the script builds its tree and stops before the tests.
build_only() { [[ ${CORVEL_BUILD_ONLY:-} == 1 ]]; }
