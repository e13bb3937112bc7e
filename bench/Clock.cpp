/*
 * Joins the seconds and nanoseconds of CLOCK_MONOTONIC into one count.
 */
#include "Clock.h"

#include <time.h>

namespace CorvelBench {

int64_t NowNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

}  // namespace CorvelBench
