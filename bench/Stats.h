// Order statistics over samples.
#pragma once

#include <cstdint>
#include <vector>

namespace CorvelBench {

constexpr double absent = -1;

// A figure over the repetitions: the median and the range around it.
struct Spread {
  double median = absent, min = absent, max = absent;
  bool Present() const { return median >= 0; }
  Spread Scaled(double factor) const;
};

// q in [0, 1]; nearest-rank on a sorted copy. 0 for no samples.
double Quantile(std::vector<double> samples, double q);
double Median(const std::vector<double>& samples);
// How many operations make a run of at least minRepMs (with a margin), when
// count of them took elapsedNs; never fewer than count, at most maxCount.
int CountForDuration(int count, int64_t elapsedNs, int minRepMs, int maxCount);
// Whether a measured run is long enough to keep.
bool LongEnough(int64_t elapsedNs, int minRepMs);

// All absent for no samples.
Spread SpreadOf(const std::vector<double>& samples);

}  // namespace CorvelBench
