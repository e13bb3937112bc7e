#include "CopyFloor.h"

#include <Protocol.h>

#include <QByteArray>
#include <cstring>
#include <ctime>

#include "Clock.h"

namespace CorvelBench {
namespace {

constexpr int messageBytes = 1 << 20;

int64_t ThreadCpuNs() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
}

class CopyAndCheck {
 public:
  CopyAndCheck() : source(messageBytes, 'x'), target(messageBytes, Qt::Uninitialized) {}

  void Pass() {
    std::memcpy(target.data(), source.constData(), size_t(messageBytes));
    checksums ^= Kestro::Corvel::Checksum(target.constData(), messageBytes);
  }

  quint16 Checksums() const { return checksums; }

 private:
  QByteArray source, target;
  quint16 checksums = 0;
};

}  // namespace

Row MeasureCopyFloor(int reps, int minRepMs) {
  CopyAndCheck work;
  int count = 0;
  for (int64_t start = NowNs(); count < 2 || NowNs() - start < 1250000LL * minRepMs; ++count)
    work.Pass();  // the warm-up sets the count
  std::vector<double> rates, cpu;
  for (int r = 0; r < reps; ++r) {
    int64_t wall = NowNs(), used = ThreadCpuNs();
    for (int i = 0; i < count; ++i) work.Pass();
    rates.push_back(count / (double(NowNs() - wall) / 1e9));
    cpu.push_back(double(ThreadCpuNs() - used) / 1e3 / count);
  }
  Row row;
  row.system = copyFloorName;
  row.pattern = "throughput";
  row.payloadBytes = messageBytes;
  row.msgsPerS = SpreadOf(rates);
  row.cpuUsPerMsg = SpreadOf(cpu);
  DeriveBandwidth(row);
  volatile quint16 kept = work.Checksums();  // the passes have an effect: none is left out
  (void)kept;
  return row;
}

}  // namespace CorvelBench
