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

// Counts the host, the big sender and the busy receiver too, so 29 members chatter.
constexpr int memberCount = 32;
constexpr int chatterIntervalMs = 100;

struct Burst {
  int count;
  int bytes;
};
// Sent in this order: 4 + 2 + 1 = 7 messages, 4 + 8 + 16 = 28 MiB to each member.
const Burst bursts[] = {{4, 1 << 20}, {2, 4 << 20}, {1, 16 << 20}};

struct Small {
  qint64 saidAt, gotAt;
};

// The small messages said at or after fromMs that arrived: when said (the
// sender's "said" line) and when received (the recipient's "got" line); all
// members share one clock.
std::vector<Small> SmallDeliveries(const std::vector<std::unique_ptr<MemberProcess>>& members,
                                   const QString& bigName, qint64 fromMs) {
  // Keyed by sender, recipient ("*" for a broadcast) and message number, the three values that a
  // "said" line and its "got" line have in common.
  std::map<std::tuple<QByteArray, QByteArray, qint64>, qint64> saidAt;
  for (const auto& m : members) {
    if (m->name == bigName) continue;
    for (const MemberEvent& e : m->Events("said"))
      if (e.atMs >= fromMs)
        saidAt[{m->name.toUtf8(), e.fields[1], e.fields[2].toLongLong()}] = e.atMs;
  }
  std::vector<Small> found;
  for (const auto& m : members)
    for (const MemberEvent& e : m->Events("got")) {
      // A broadcast is said once under "*" but got by many members, so one "said" entry can yield
      // several deliveries; a direct message is looked up under the receiver's own name.
      const QByteArray to = e.fields[1] == "*" ? QByteArray("*") : m->name.toUtf8();
      auto said = saidAt.find({e.fields[0], to, e.fields[2].toLongLong()});
      // Messages of the big sender and those said before fromMs have no entry in the map and drop
      // out here.
      if (said != saidAt.end()) found.push_back({said->second, e.atMs});
    }
  return found;
}

// The longest stretch of [fromMs, toMs] in which no small message arrived.
qint64 LongestSilence(std::vector<Small> deliveries, qint64 fromMs, qint64 toMs) {
  // The deliveries come grouped by member, so they must be put in order of arrival before gaps
  // between neighbours mean anything.
  std::sort(deliveries.begin(), deliveries.end(),
            [](const Small& x, const Small& y) { return x.gotAt < y.gotAt; });
  // Starting at fromMs counts the wait for the first arrival as silence. With a window of 0 to
  // 1000 and arrivals at 200 and 900 the gaps are 200, 700 and 100, so the result is 700.
  qint64 longest = 0, last = fromMs;
  for (const Small& d : deliveries) {
    if (d.gotAt > toMs) break;
    longest = std::max(longest, d.gotAt - last);
    last = std::max(last, d.gotAt);
  }
  // The stretch after the last arrival counts as well; with no deliveries the result is the whole
  // window.
  return std::max(longest, toMs - last);
}

// Only bodies marked "ok" count, so a damaged one leaves the member short of the total and the
// wait for the bursts runs out.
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
  // Started alone and awaited, so that it is already the host when the others join.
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
  // Each member must list all 32 before the bursts, because each is later expected to receive
  // every broadcast.
  ASSERT_TRUE(WaitUntil(
      [&] {
        return std::all_of(members.begin(), members.end(),
                           [](const auto& m) { return m->Members().size() == memberCount; });
      },
      60000));

  ProcessEventsFor(1000);
  // Zero point for all the figures below; small messages said earlier are left out.
  const qint64 burstAt = TestClockMs();
  slow.Send("busy 4000");
  int bigCount = 0;
  for (const Burst& b : bursts) {
    big.Send("say * " + QByteArray::number(b.count) + " " + QByteArray::number(b.bytes));
    bigCount += b.count;
  }
  // When each member had all big messages, in ms after burstAt. Only the first time is kept, and
  // the sender needs an entry too: it must receive its own broadcasts.
  std::map<QString, qint64> doneAfter;
  ASSERT_TRUE(WaitUntil(
      [&] {
        for (const auto& m : members)
          if (!doneAfter.count(m->name) && BigReceived(*m, big.name) == bigCount)
            doneAfter[m->name] = TestClockMs() - burstAt;
        return doneAfter.size() == members.size();
      },
      90000))
      << "big broadcasts received by " << doneAfter.size() << " of " << members.size();
  // Gives small messages said near the end of the bursts time to arrive and be counted.
  ProcessEventsFor(1000);
  const qint64 windowEnd = TestClockMs();

  // The busy member is left out, as its delay is intended and would hide a delay of the others.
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
  RecordFigure("bursts_received_by_others_ms", othersDone);
  RecordFigure("bursts_received_by_busy_ms", doneAfter[slow.name]);

  const std::vector<Small> small = SmallDeliveries(members, big.name, burstAt);
  ASSERT_FALSE(small.empty());
  std::vector<qint64> lat;
  for (const Small& d : small) lat.push_back(d.gotAt - d.saidAt);
  std::sort(lat.begin(), lat.end());
  // The window ends when the last member but the busy one is done, so quiet after the bursts is
  // not counted.
  const qint64 silence = LongestSilence(small, burstAt, burstAt + othersDone);
  std::printf(
      "load: %zu small messages during the bursts: latency p50 %lld ms, p99 %lld ms, max "
      "%lld ms; longest stretch without any arriving %lld ms (window %lld ms)\n",
      lat.size(), static_cast<long long>(lat[lat.size() / 2]),
      static_cast<long long>(lat[lat.size() * 99 / 100]), static_cast<long long>(lat.back()),
      static_cast<long long>(silence), static_cast<long long>(windowEnd - burstAt));
  RecordFigure("small_latency_p50_ms", lat[lat.size() / 2]);
  // For 200 latencies this is index 198, the second largest.
  RecordFigure("small_latency_p99_ms", lat[lat.size() * 99 / 100]);
  RecordFigure("small_latency_max_ms", lat.back());
  RecordFigure("longest_silence_ms", silence);

  // Peak memory is read while the processes still run, since their /proc entries go when they
  // exit.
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

  // Not starved: small messages keep arriving while the big ones are routed.
  // (Half the time the big ones take, on a slow machine.)
  EXPECT_LT(silence, std::max<qint64>(5000, othersDone / 2));
  EXPECT_GT(lat.size(), 100u);

  // All are told to stop before any is awaited, so they shut down side by side.
  for (const auto& m : members) m->Send("stop");
  for (const auto& m : members)
    EXPECT_TRUE(m->WaitExited(30000)) << m->name.toStdString() << " crashed or hung\n"
                                      << m->LogTail().toStdString();
  // Checks small messages as well as big ones, including those that came after the measured
  // window.
  for (const auto& m : members)
    for (const MemberEvent& e : m->Events("got"))
      EXPECT_EQ(e.fields[3], "ok") << m->name.toStdString();
}
