/*
 * Opens one end of a socket link, listening as endpoint 1 and connecting otherwise, and returns
 * null when that fails.
 */
#include "Pair.h"

#include "FrameTransport.h"

namespace CorvelBench {

std::unique_ptr<Transport> MakePairTransport(const Plan& plan) {
  auto transport = std::make_unique<FrameTransport>(plan.id, true, true);
  bool ok = plan.id == 1 ? transport->Listen(plan.address)
                         : transport->Connect(plan.address, plan.deadlineMs);
  return ok ? std::move(transport) : nullptr;
}

}  // namespace CorvelBench
