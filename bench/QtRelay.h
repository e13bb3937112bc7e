// The same relay floor on bare QLocalServer/QLocalSocket, driven by readyRead.
#pragma once

#include <memory>

#include "Options.h"
#include "Transport.h"

namespace CorvelBench {

int RunQtRelay(const Plan& plan);
std::unique_ptr<Transport> MakeQtRelayTransport(const Plan& plan);

}  // namespace CorvelBench
