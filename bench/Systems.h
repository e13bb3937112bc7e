// The benchmarked systems, and what an endpoint process of each one runs.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Options.h"
#include "Transport.h"

namespace CorvelBench {

struct System {
  std::string name;
  bool usesQt;
  // A relay or bus process that starts before the endpoints; without one,
  // endpoint 1 starts first.
  std::function<int(const Plan&)> runHub;
  bool hubPrintsAddress;  // its first line is the address, not "ready"
  bool hubNeedsSignal;    // it ignores the end of its stdin
  // The broadcaster is itself one of the members and counts its own copy.
  bool senderIsMember;
  std::function<std::unique_ptr<Transport>(const Plan&)> makeTransport;
  bool broadcasts = true;      // the pair has one receiver only
  int maxEndpoints = 1 << 20;  // the relays number them in one byte
  int maxPayload = 1 << 30;    // larger payloads are skipped, for maxPayloadWhy
  std::string maxPayloadWhy = {};
};

const std::vector<System>& AllSystems();
const System* FindSystem(const std::string& name);

// Entry of an endpoint process ("--role ...").
int RunRole(int argc, char** argv);

}  // namespace CorvelBench
