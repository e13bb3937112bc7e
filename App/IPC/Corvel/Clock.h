// Steady-clock time points as signed 64-bit nanoseconds, so that they can be
// shared between threads in plain atomics.
#pragma once

#include <boost/chrono/system_clocks.hpp>

#include <QtGlobal>

namespace Kestro {
namespace Corvel {

inline qint64 SteadyNowNs() {
  return boost::chrono::duration_cast<boost::chrono::nanoseconds>(
             boost::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Whole milliseconds since a time point, truncated toward zero.
inline qint64 ElapsedMs(qint64 sinceNs) { return (SteadyNowNs() - sinceNs) / 1000000; }

}  // namespace Corvel
}  // namespace Kestro
