/*
 * Holds the table of benchmarked systems and runs one process's role from it. RunRole parses the
 * plan, looks up the system by name and then runs either its hub or an endpoint, which builds a
 * transport and hands it to the driver or receiver loop. Exit code 2 means bad arguments, 1 an
 * endpoint without a transport.
 */
#include "Systems.h"

#include <QCoreApplication>
#include <cstdio>

#include "CorvelSystem.h"
#include "DBusSystem.h"
#include "Endpoint.h"
#include "Pair.h"
#include "QtRelay.h"
#include "UnixRelay.h"

namespace CorvelBench {
namespace {

int RunEndpoint(const System& system, const Plan& plan) {
  std::unique_ptr<Transport> transport = system.makeTransport(plan);
  if (!transport) {
    SayToParent("error endpoint " + std::to_string(plan.id) + " could not connect");
    return 1;
  }
  return plan.role == "driver" ? RunDriver(*transport, plan) : RunReceiver(*transport, plan);
}

}  // namespace

const std::vector<System>& AllSystems() {
  static const std::vector<System> systems = [] {
    std::vector<System> all = {
        {"corvel", true, nullptr, false, false, true, MakeCorvelTransport},
        {"unix-relay", false, RunUnixRelay, false, false, false, MakeUnixTransport, true, 250},
        {"unix-relay-batched", false, RunUnixRelayBatched, false, false, false, MakeUnixTransport,
         true, 250},
        {"pair", false, nullptr, false, false, false, MakePairTransport, false},
        {"qt-relay", true, RunQtRelay, false, false, false, MakeQtRelayTransport, true, 250},
        {"dbus", true, RunDBusDaemon, true, true, false, MakeDBusTransport},
    };
    // This limits the last row, so dbus must stay last or the limit moves to another system.
    all.back().maxPayload = 64 << 20;
    all.back().maxPayloadWhy = "libdbus aborts on a message past 64 MiB";
    return all;
  }();
  return systems;
}

// The pointer stays valid for the whole process, as the table is a static that is never changed.
const System* FindSystem(const std::string& name) {
  for (const System& s : AllSystems())
    if (s.name == name) return &s;
  return nullptr;
}

int RunRole(int argc, char** argv) {
  Plan plan;
  const System* system = ParsePlan(argc, argv, plan) ? FindSystem(plan.system) : nullptr;
  if (!system) {
    std::fprintf(stderr, "corvel-bench: bad role arguments\n");
    return 2;
  }
  if (plan.role == "hub" && !system->usesQt) return system->runHub(plan);
  if (!system->usesQt) return RunEndpoint(*system, plan);
  // Qt timers and event processing need the application object, so it is created before any hub or
  // transport and outlives them.
  QCoreApplication app(argc, argv);
  return plan.role == "hub" ? system->runHub(plan) : RunEndpoint(*system, plan);
}

}  // namespace CorvelBench
