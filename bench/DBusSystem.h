// What users would pick instead: QtDBus on a private dbus-daemon. Round trips
// are method calls; messages are signals, targeted for one recipient and
// plain for a broadcast.
#pragma once

#include <memory>

#include "Options.h"
#include "Transport.h"

namespace CorvelBench {

// Writes the bus configuration into $TMPDIR and becomes the dbus-daemon, which
// prints its address as the first line.
int RunDBusDaemon(const Plan& plan);
std::unique_ptr<Transport> MakeDBusTransport(const Plan& plan);

}  // namespace CorvelBench
