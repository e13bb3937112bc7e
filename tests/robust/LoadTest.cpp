// 32 members: one broadcasts bursts of large messages (up to 16 MiB), one
// keeps its owner thread busy for seconds, the others go on with small
// messages. Nobody may be starved, and peak memory is recorded.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <tuple>

#include "RobustSupport.h"
#include "TestSupport.h"

using namespace CorvelTest;

namespace {

constexpr int memberCount = 32;
constexpr int chatterIntervalMs = 100;

struct Burst {
  int count;
  int bytes;
};
const Burst bursts[] = {{4, 1 << 20}, {2, 4 << 20}, {1, 16 << 20}};

// Latencies, in ms, of the small messages said at or after fromMs: from the
// sender's "said" line to the recipient's "got" line (one clock for all).
std::vector<qint64> SmallLatencies(const std::vector<std::unique_ptr<MemberProcess>>& members,
                                   const QString& bigName, qint64 fromMs) {
  std::map<std::tuple<QByteArray, QByteArray, qint64>, qint64> saidAt;
  for (const auto& m : members) {
    if (m->name == bigName) continue;
    for (const MemberEvent& e : m->Events("said"))
      if (e.atMs >= fromMs)
        saidAt[{m->name.toUtf8(), e.fields[1], e.fields[2].toLongLong()}] = e.atMs;
  }
  std::vector<qint64> latencies;
  for (const auto& m : members)
    for (const MemberEvent& e : m->Events("got")) {
      const QByteArray to = e.fields[1] == "*" ? QByteArray("*") : m->name.toUtf8();
      auto said = saidAt.find({e.fields[0], to, e.fields[2].toLongLong()});
      if (said != saidAt.end()) latencies.push_back(e.atMs - said->second);
    }
  std::sort(latencies.begin(), latencies.end());
  return latencies;
}

int BigReceived(const MemberProcess& m, const QString& bigName) {
  int n = 0;
  for (const MemberEvent& e : m.Events("got"))
    if (e.fields[0] == bigName.toUtf8() && e.fields[3] == "ok") ++n;
  return n;
}

}  // namespace

TEST(Load, BigBroadcastsABusyReceiverAndThirtyChattyMembers) {
  const QString context = UniqueName("load");
  std::vector<std::unique_ptr<MemberProcess>> members;
  members.emplace_back(new MemberProcess(context, "host", {"--interval", "0"}));
  ASSERT_TRUE(WaitUntil([&] { return members[0]->LastHostAt() > 0; }, 10000));
  members.emplace_back(new MemberProcess(context, "big", {"--interval", "0"}));
  members.emplace_back(new MemberProcess(context, "slow", {"--interval", "0"}));
  for (int i = 3; i < memberCount; ++i)
    members.emplace_back(new MemberProcess(
        context, QString("p%1").arg(i, 2, 10, QChar('0')),
        {"--interval", QString::number(chatterIntervalMs), "--max-payload", "512"}));
  MemberProcess& big = *members[1];
  MemberProcess& slow = *members[2];
  ASSERT_TRUE(WaitUntil(
      [&] {
        return std::all_of(members.begin(), members.end(),
                           [](const auto& m) { return m->Members().size() == memberCount; });
      },
      20000));

  ProcessEventsFor(1000);
  const qint64 burstAt = MonotonicMs();
  slow.Send("busy 4000");
  int bigCount = 0;
  for (const Burst& b : bursts) {
    big.Send("say * " + QByteArray::number(b.count) + " " + QByteArray::number(b.bytes));
    bigCount += b.count;
  }
  std::map<QString, qint64> doneAfter;
  ASSERT_TRUE(WaitUntil(
      [&] {
        for (const auto& m : members)
          if (!doneAfter.count(m->name) && BigReceived(*m, big.name) == bigCount)
            doneAfter[m->name] = MonotonicMs() - burstAt;
        return doneAfter.size() == members.size();
      },
      90000))
      << "big broadcasts received by " << doneAfter.size() << " of " << members.size();
  ProcessEventsFor(1000);
  const qint64 windowEnd = MonotonicMs();

  qint64 othersDone = 0;
  for (const auto& [name, ms] : doneAfter)
    if (name != slow.name) othersDone = std::max(othersDone, ms);
  int mib = 0;
  for (const Burst& b : bursts) mib += b.count * (b.bytes >> 20);
  std::printf(
      "load: %d big broadcasts (%d MiB in all, to each of %d members) received by all but "
      "the busy one within %lld ms, by the busy one after %lld ms\n",
      bigCount, mib, memberCount, static_cast<long long>(othersDone),
      static_cast<long long>(doneAfter[slow.name]));

  const std::vector<qint64> lat = SmallLatencies(members, big.name, burstAt);
  ASSERT_FALSE(lat.empty());
  std::printf(
      "load: %zu small messages during the bursts: latency p50 %lld ms, p99 %lld ms, max "
      "%lld ms (window %lld ms)\n",
      lat.size(), static_cast<long long>(lat[lat.size() / 2]),
      static_cast<long long>(lat[lat.size() * 99 / 100]), static_cast<long long>(lat.back()),
      static_cast<long long>(windowEnd - burstAt));

  qint64 othersRss = 0;
  for (const auto& m : members)
    if (m.get() != members[0].get() && m.get() != &big && m.get() != &slow)
      othersRss = std::max(othersRss, PeakRssKiB(m->Pid()));
  std::printf(
      "load: peak RSS (VmHWM) host %lld KiB, big sender %lld KiB, busy receiver %lld KiB, "
      "other members at most %lld KiB\n",
      static_cast<long long>(PeakRssKiB(members[0]->Pid())),
      static_cast<long long>(PeakRssKiB(big.Pid())), static_cast<long long>(PeakRssKiB(slow.Pid())),
      static_cast<long long>(othersRss));

  // Not starved: small messages keep flowing while the big ones are routed.
  EXPECT_LT(lat[lat.size() * 99 / 100], 10000);
  EXPECT_GT(lat.size(), 100u);

  for (const auto& m : members) m->Send("stop");
  for (const auto& m : members)
    EXPECT_TRUE(m->WaitExited(30000)) << m->name.toStdString() << " crashed or hung\n"
                                      << m->LogTail().toStdString();
  for (const auto& m : members)
    for (const MemberEvent& e : m->Events("got"))
      EXPECT_EQ(e.fields[3], "ok") << m->name.toStdString();
}
