// Shrinks some of the library's waits for the life of the object and puts the
// old values back afterwards, so that a fault of a wait shows in moments.
// Every test case runs in a process of its own, so no other case sees them.
#pragma once

#include <atomic>
#include <initializer_list>
#include <utility>
#include <vector>

#include "Waits.h"

namespace CorvelTest {

class Q_DECL_HIDDEN ShrunkWaits {
 public:
  using Wait = std::atomic<int> Kestro::Corvel::Waits::*;

  ShrunkWaits(std::initializer_list<std::pair<Wait, int>> waits) {
    for (const auto& [wait, ms] : waits) {
      std::atomic<int>& value = Kestro::Corvel::CurrentWaits().*wait;
      saved.emplace_back(wait, value.exchange(ms));
    }
  }
  ~ShrunkWaits() {
    for (auto it = saved.rbegin(); it != saved.rend(); ++it)
      (Kestro::Corvel::CurrentWaits().*(it->first)).store(it->second);
  }
  ShrunkWaits(const ShrunkWaits&) = delete;
  ShrunkWaits& operator=(const ShrunkWaits&) = delete;

 private:
  std::vector<std::pair<Wait, int>> saved;
};

}  // namespace CorvelTest
