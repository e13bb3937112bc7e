// The floor under any 1 MiB transfer: one copy and one pass of the library's
// checksum per message, in one thread, no sockets.
#pragma once

#include "Report.h"

namespace CorvelBench {

constexpr const char* copyFloorName = "memcpy-crc";

Row MeasureCopyFloor(int reps, int minRepMs);

}  // namespace CorvelBench
