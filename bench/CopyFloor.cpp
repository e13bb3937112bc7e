/*
 * Times a memcpy of 1 MiB plus a checksum of the copy, over and over in one thread, and returns
 * the figures as a report row. Eight warm-up passes set the pass count; each repetition then adds
 * one rate, one CPU cost and one duration, and the row holds the spread of each.
 */
#include "CopyFloor.h"

#include <Checksum.h>

#include <QByteArray>
#include <cstring>
#include <ctime>

#include "Clock.h"

namespace CorvelBench {
namespace {

constexpr int messageBytes = 1 << 20, maxPasses = 100000;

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
    // Folded into one value that is read at the end, so that each pass has a use.
    checksums ^= Kestro::Corvel::Checksum(target.constData(), messageBytes);
  }

  quint16 Checksums() const { return checksums; }

 private:
  QByteArray source, target;
  quint16 checksums = 0;
};

// Passes in one repetition, and how long they took.
int64_t TimedPasses(CopyAndCheck& work, int count) {
  int64_t start = NowNs();
  for (int i = 0; i < count; ++i) work.Pass();
  return NowNs() - start;
}

}  // namespace

Row MeasureCopyFloor(int reps, int minRepMs) {
  CopyAndCheck work;
  int count = CountForDuration(8, TimedPasses(work, 8), minRepMs, maxPasses);  // the warm-up
  std::vector<double> rates, cpu, repMs;
  for (int retries = 0; int(rates.size()) < reps;) {
    int64_t used = ThreadCpuNs(), elapsedNs = TimedPasses(work, count);
    // Three short repetitions at most are run again, counted over the whole measurement; a later
    // short one is kept, so the loop ends.
    if (!LongEnough(elapsedNs, minRepMs) && ++retries <= 3) {
      count = CountForDuration(count, elapsedNs, minRepMs, maxPasses);
      continue;
    }
    // 500 passes in 0.25 s give 2000 a second.
    rates.push_back(count / (double(elapsedNs) / 1e9));
    cpu.push_back(double(ThreadCpuNs() - used) / 1e3 / count);
    repMs.push_back(double(elapsedNs) / 1e6);
  }
  Row row;
  row.system = copyFloorName;
  row.pattern = "throughput";
  row.payloadBytes = messageBytes;
  row.msgsPerS = SpreadOf(rates);
  row.cpuUsPerMsg = SpreadOf(cpu);
  row.repMs = SpreadOf(repMs);
  DeriveBandwidth(row);
  volatile quint16 kept = work.Checksums();  // the passes have an effect: none is left out
  (void)kept;
  return row;
}

}  // namespace CorvelBench
