// The physical limit: two processes on one AF_UNIX socket pair, no hub.
// Endpoint 1 listens and the driver connects; the receiving end acknowledges
// everything one read brought with one frame.
#pragma once

#include <memory>

#include "Options.h"
#include "Transport.h"

namespace CorvelBench {

std::unique_ptr<Transport> MakePairTransport(const Plan& plan);

}  // namespace CorvelBench
