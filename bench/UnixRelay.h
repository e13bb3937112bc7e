// The relay floors: AF_UNIX stream sockets and poll(), no library. The
// per-write relay parses every frame, forwards it with its own write and
// acknowledges it to the sender with a small frame; the batched relay
// forwards everything one read brought with one writev per destination and
// acknowledges it with one frame carrying the count.
#pragma once

#include <memory>

#include "Options.h"
#include "Transport.h"

namespace CorvelBench {

int RunUnixRelay(const Plan& plan);
int RunUnixRelayBatched(const Plan& plan);
std::unique_ptr<Transport> MakeUnixTransport(const Plan& plan);

}  // namespace CorvelBench
