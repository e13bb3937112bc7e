/*
 * Reduces samples to order statistics and sizes runs by time; a negative median marks a missing
 * figure, which scaling leaves untouched.
 */
#include "Stats.h"

#include <algorithm>
#include <cmath>

namespace CorvelBench {

Spread Spread::Scaled(double factor) const {
  if (!Present()) return *this;
  return Spread{median * factor, min * factor, max * factor};
}

// With 4 samples and q 0.5 the rank is 2, so index 1: the second smallest, where Median averages
// the middle two.
double Quantile(std::vector<double> samples, double q) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  size_t rank = size_t(std::ceil(q * double(samples.size())));
  if (rank > 0) --rank;
  return samples[std::min(rank, samples.size() - 1)];
}

double Median(const std::vector<double>& samples) {
  if (samples.empty()) return 0;
  std::vector<double> s = samples;
  std::sort(s.begin(), s.end());
  size_t n = s.size();
  return n % 2 ? s[n / 2] : (s[n / 2 - 1] + s[n / 2]) / 2;
}

// If 100 operations took 10 ms and minRepMs is 50, the target is 55 ms, giving 550. LongEnough
// accepts from 45 ms, so a somewhat faster repeat still counts.
int CountForDuration(int count, int64_t elapsedNs, int minRepMs, int maxCount) {
  double wantNs = 1.1e6 * minRepMs;
  double scaled = std::ceil(count * wantNs / double(std::max<int64_t>(1, elapsedNs)));
  return int(std::min<double>(maxCount, std::max<double>(count, scaled)));
}

bool LongEnough(int64_t elapsedNs, int minRepMs) { return elapsedNs >= 0.9e6 * minRepMs; }

Spread SpreadOf(const std::vector<double>& samples) {
  if (samples.empty()) return Spread{};
  auto [low, high] = std::minmax_element(samples.begin(), samples.end());
  return Spread{Median(samples), *low, *high};
}

}  // namespace CorvelBench
