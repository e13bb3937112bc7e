// Order statistics over samples.
#pragma once

#include <vector>

namespace bench {

// q in [0, 1]; nearest-rank on a sorted copy. 0 for no samples.
double Quantile(std::vector<double> samples, double q);
double Median(const std::vector<double>& samples);

}  // namespace bench
