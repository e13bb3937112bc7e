// The workers' re-entrancy guard: Qt emits readyRead from inside the blocking
// waits of a read or a write, so a handler can be entered again while it runs.
#pragma once

namespace Kestro {
namespace Corvel {

// Sets a flag for the lifetime of the guard, then gives it back its old value,
// so that a guard inside another leaves the outer one's flag set.
class FlagGuard {
 public:
  explicit FlagGuard(bool& flag) : flag(flag), previous(flag) { flag = true; }
  ~FlagGuard() { flag = previous; }
  FlagGuard(const FlagGuard&) = delete;
  FlagGuard& operator=(const FlagGuard&) = delete;

 private:
  bool& flag;
  const bool previous;
};

}  // namespace Corvel
}  // namespace Kestro
