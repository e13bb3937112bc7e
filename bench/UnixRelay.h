// The floor: AF_UNIX stream sockets and poll(), no library. Every frame goes
// out with its own write; the relay parses each one, forwards it with its own
// write and acknowledges it to the sender with a small frame.
#pragma once

#include <memory>

#include "Options.h"
#include "Transport.h"

namespace bench {

int RunUnixRelay(const Plan& plan);
std::unique_ptr<Transport> MakeUnixTransport(const Plan& plan);

}  // namespace bench
