// Monotonic time shared by all processes of one machine, so that a stamp
// taken in one endpoint can be compared with a stamp taken in another.
#pragma once

#include <cstdint>

namespace CorvelBench {

int64_t NowNs();

}  // namespace CorvelBench
