// An idle host sleeps: no thread of its process wakes while nothing happens
// in the context, and it still notices at once when its socket file goes.
// Real member processes; what is counted is the kernel's own tally of every
// thread's context switches in /proc.
#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <vector>

#include "RobustSupport.h"
#include "TestSupport.h"

using namespace CorvelTest;

namespace {

#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define HOST_IDLE_TSAN 1
#endif
#endif
#if defined(__SANITIZE_THREAD__) || defined(HOST_IDLE_TSAN)
// ThreadSanitizer's runtime runs a thread of its own that wakes on a timer.
constexpr bool sanitizerThread = true;
#else
constexpr bool sanitizerThread = false;
#endif

QByteArray ThreadName(const QDir& tasks, const QString& tid) {
  QFile comm(tasks.filePath(tid + "/comm"));
  return comm.open(QIODevice::ReadOnly) ? comm.readAll().trimmed() : QByteArray();
}

// Voluntary plus involuntary context switches, by thread id, of every thread
// of the process. A thread that sleeps adds to neither; one that wakes adds at
// least one voluntary switch when it sleeps again. Left out: the sanitizer's
// thread where there is one, the thread besides the main one that bears the
// program's name (Qt names the threads it starts "QThread").
std::map<QString, qint64> SwitchesByThread(qint64 pid) {
  std::map<QString, qint64> switches;
  const QDir tasks(QString("/proc/%1/task").arg(pid));
  const QString mainTid = QString::number(pid);
  const QByteArray program = ThreadName(tasks, mainTid);
  for (const QString& tid : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
    if (sanitizerThread && tid != mainTid && ThreadName(tasks, tid) == program) continue;
    QFile status(tasks.filePath(tid + "/status"));
    if (!status.open(QIODevice::ReadOnly)) continue;
    qint64 total = 0;
    for (const QByteArray& line : status.readAll().split('\n'))
      if (line.startsWith("voluntary_ctxt_switches:") ||
          line.startsWith("nonvoluntary_ctxt_switches:"))
        total += line.mid(line.indexOf(':') + 1).trimmed().toLongLong();
    switches[tid] = total;
  }
  return switches;
}

// What the threads did between two tallies: the switches of threads present
// in both, and a thread that came or went counts as a wake-up too.
qint64 WakeUps(const std::map<QString, qint64>& before, const std::map<QString, qint64>& after) {
  qint64 woke = 0;
  for (const auto& [tid, count] : after) {
    const auto found = before.find(tid);
    woke += found == before.end() ? std::max<qint64>(count, 1) : count - found->second;
  }
  for (const auto& [tid, count] : before)
    if (!after.count(tid)) ++woke;
  return woke;
}

class HostIdle : public ::testing::Test {
 protected:
  void SetUp() override {
    context = UniqueName("idle");
    host = std::make_unique<MemberProcess>(context, "host", QStringList{"--interval", "0"});
    ASSERT_TRUE(WaitUntil([&] { return host->LastHostAt() > 0; }, 10000))
        << host->LogTail().toStdString();
    member = std::make_unique<MemberProcess>(context, "m1", QStringList{"--interval", "0"});
    ASSERT_TRUE(WaitUntil(
        [&] {
          return host->Members() == QStringList{"host", "m1"} &&
                 member->Members() == QStringList{"host", "m1"};
        },
        10000))
        << host->LogTail().toStdString();
  }

  // The start-up's last packets and log lines settle within a moment: the
  // tally starts once a whole second went by without a switch (at most 10 s).
  std::map<QString, qint64> SettledTally() {
    std::map<QString, qint64> last = SwitchesByThread(host->Pid());
    QElapsedTimer quiet, overall;
    quiet.start();
    overall.start();
    while (quiet.elapsed() < 1000 && overall.elapsed() < 10000) {
      ProcessEventsFor(100);
      const std::map<QString, qint64> now = SwitchesByThread(host->Pid());
      if (WakeUps(last, now) != 0) quiet.restart();
      last = now;
    }
    return last;
  }

  QString context;
  std::unique_ptr<MemberProcess> host, member;
};

TEST_F(HostIdle, IdleHostHasNoContextSwitchIn20Seconds) {
  const std::map<QString, qint64> before = SettledTally();
  ASSERT_FALSE(before.empty());
  const std::map<QString, qint64> memberBefore = SwitchesByThread(member->Pid());
  ProcessEventsFor(20000);
  const std::map<QString, qint64> after = SwitchesByThread(host->Pid());
  const qint64 woke = WakeUps(before, after);
  // For comparison only: the other member is not what this test is about.
  const qint64 memberWoke = WakeUps(memberBefore, SwitchesByThread(member->Pid()));
  std::printf(
      "idle host: %lld context switches in 20 s over %zu threads (the other member: %lld)\n",
      static_cast<long long>(woke), after.size(), static_cast<long long>(memberWoke));
  EXPECT_EQ(woke, 0);
  EXPECT_EQ(after.size(), before.size());

  // Still watching: its socket file removed, it listens again at once.
  const QString path = ServerPath(context);
  ASSERT_TRUE(QFile::remove(path));
  EXPECT_TRUE(WaitUntil(
      [&] {
        return QFile::exists(path) &&
               ListeningPid(path, {host->Pid(), member->Pid()}) == host->Pid();
      },
      2000));
}

}  // namespace
