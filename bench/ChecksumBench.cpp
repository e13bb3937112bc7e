// corvel-checksum-bench: bytes per second of each checksum path this CPU
// supports, over one buffer checksummed again and again (64 KiB and 1 MiB
// stay in the cache, 16 MiB does not). Every path must give the portable
// path's result; the exit status says whether they did.
//   corvel-checksum-bench [--quick]
#include <Checksum.h>

#include <QByteArray>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include "Clock.h"

namespace {

using Kestro::Corvel::ChecksumPath;

struct Path {
  ChecksumPath path;
  const char* name;
};

const Path paths[] = {{ChecksumPath::Tables, "tables"},
                      {ChecksumPath::Folding, "folding 4x128"},
                      {ChecksumPath::WideFolding, "folding 4x512"}};

QByteArray RandomBuffer(int size) {
  std::mt19937_64 random(size);
  QByteArray bytes(size, Qt::Uninitialized);
  for (int i = 0; i + 8 <= size; i += 8) {
    const uint64_t word = random();
    std::memcpy(bytes.data() + i, &word, 8);
  }
  return bytes;
}

// The median of reps timings of passes checksums, in GB/s.
double MedianRate(ChecksumPath path, const QByteArray& buffer, int passes, int reps,
                  quint16& result) {
  std::vector<double> rates;
  for (int rep = 0; rep < reps; ++rep) {
    const int64_t start = CorvelBench::NowNs();
    for (int i = 0; i < passes; ++i)
      result = Kestro::Corvel::ChecksumOn(path, 0, buffer.constData(), buffer.size());
    const int64_t elapsed = CorvelBench::NowNs() - start;
    rates.push_back(double(buffer.size()) * passes / double(elapsed));
  }
  std::sort(rates.begin(), rates.end());
  return rates[rates.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const bool quick = argc > 1 && !std::strcmp(argv[1], "--quick");
  const int reps = quick ? 1 : 7;
  // About 256 MiB per repetition (4 MiB quick).
  const int64_t bytesPerRep = quick ? 4 << 20 : 256 << 20;
  bool agree = true;
  std::printf("%-14s %10s %10s\n", "path", "buffer", "GB/s");
  for (int size : {64 << 10, 1 << 20, 16 << 20}) {
    const QByteArray buffer = RandomBuffer(size);
    const int passes = int(std::max<int64_t>(1, bytesPerRep / size));
    quint16 expected = 0;
    for (const Path& p : paths) {
      if (!Kestro::Corvel::Supports(p.path)) {
        std::printf("%-14s %7d KiB %10s\n", p.name, size >> 10, "-");
        continue;
      }
      quint16 result = 0;
      const double rate = MedianRate(p.path, buffer, passes, reps, result);
      if (p.path == ChecksumPath::Tables) expected = result;
      agree = agree && result == expected;
      std::printf("%-14s %7d KiB %10.1f%s\n", p.name, size >> 10, rate,
                  result == expected ? "" : "  (wrong checksum)");
    }
  }
  return agree ? 0 : 1;
}
