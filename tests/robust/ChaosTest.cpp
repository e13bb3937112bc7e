// Eight members talk to each other and to all at a steady rate while the host
// of the context's server is killed again and again (and now and then a plain
// member with it), and replacements join. Afterwards every message is
// accounted for.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>
#include <tuple>

#include "RobustSupport.h"
#include "TestSupport.h"

using namespace CorvelTest;

namespace {

constexpr int members = 8;
constexpr int rounds = 6;        // host kills; see the note on elections below
constexpr int intervalMs = 25;   // each member sends 40 messages a second
constexpr int trafficMs = 1500;  // traffic between two kills
constexpr int convergeLimitMs = 10000;

class Chaos {
 public:
  explicit Chaos(const QString& context) : context(context), path(ServerPath(context)) {}

  MemberProcess& Start() {
    const QString name = QString("m%1").arg(started++);
    all.emplace_back(new MemberProcess(context, name, {"--interval", QString::number(intervalMs)}));
    return *all.back();
  }

  std::vector<MemberProcess*> Alive() const {
    std::vector<MemberProcess*> alive;
    for (const auto& m : all)
      if (!m->Killed()) alive.push_back(m.get());
    return alive;
  }

  QStringList AliveNames() const {
    QStringList names;
    for (MemberProcess* m : Alive()) names << m->name;
    std::sort(names.begin(), names.end());
    return names;
  }

  // Every living member lists exactly the living members, and the one whose
  // "host" line came last after sinceMs is the process that listens.
  bool Agreed(qint64 sinceMs) const {
    const QStringList names = AliveNames();
    MemberProcess* host = nullptr;
    std::vector<qint64> pids;
    for (MemberProcess* m : Alive()) {
      if (m->Members() != names) return false;
      if (m->LastHostAt() >= sinceMs && (!host || m->LastHostAt() > host->LastHostAt())) host = m;
      pids.push_back(m->Pid());
    }
    return host && ListeningPid(path, pids) == host->Pid();
  }

  MemberProcess* Host() const { return ListeningMember(path, Alive()); }

  QString Describe() const {
    std::vector<qint64> pids;
    for (MemberProcess* m : Alive()) pids.push_back(m->Pid());
    QString text = "listening pids:";
    for (qint64 pid : ListeningPids(path, pids)) text += " " + QString::number(pid);
    text += "\n";
    for (MemberProcess* m : Alive())
      text += m->name + " (pid " + QString::number(m->Pid()) + "): [" + m->Members().join(',') +
              "] host at " + QString::number(m->LastHostAt()) + "\n" + m->LogTail(8) + "\n";
    return text;
  }

  const QString context;
  const QString path;
  std::vector<std::unique_ptr<MemberProcess>> all;
  int started = 0;
};

struct Said {
  QByteArray to;
  qint64 seq;
  qint64 atMs;
};

struct Totals {
  int said = 0, answered = 0, unansweredBeforeLoss = 0, vanished = 0;
  qint64 maxLossGapMs = 0;
  int delivered = 0, damaged = 0, duplicated = 0, reordered = 0, unknown = 0, saidAtAKill = 0;
  int okButMissing = 0, resultsLostButDelivered = 0;
  std::map<int, int> codes;
};

using Stream = std::tuple<QByteArray, QByteArray, qint64>;  // from, to, seq

// A member prints "said" once Say has returned, and Say may have written the
// message already: a member killed in between leaves a delivery of the next
// message in its stream without a record. Each member says one at a time.
bool SaidAtTheKill(const Chaos& chaos, const std::set<Stream>& saidStreams, const Stream& got) {
  const QByteArray& from = std::get<0>(got);
  const qint64 seq = std::get<2>(got);
  const bool killed = std::any_of(chaos.all.begin(), chaos.all.end(), [&](const auto& m) {
    return m->name.toUtf8() == from && m->Killed();
  });
  return killed && (seq == 1 || saidStreams.count({from, std::get<1>(got), seq - 1}));
}

// Checks deliveries: intact, once, in order per sender and recipient.
void CountDeliveries(const Chaos& chaos, const std::set<Stream>& saidStreams, Totals& totals,
                     std::set<std::tuple<QByteArray, QByteArray, qint64>>& receivedDirect) {
  for (const auto& m : chaos.all) {
    std::map<std::pair<QByteArray, QByteArray>, qint64> last;
    for (const MemberEvent& e : m->Events("got")) {
      ASSERT_EQ(e.fields.size(), 4);
      ++totals.delivered;
      const QByteArray from = e.fields[0], to = e.fields[1];
      const qint64 seq = e.fields[2].toLongLong();
      if (e.fields[3] != "ok") ++totals.damaged;
      const Stream got{from, to, seq};
      if (!saidStreams.count(got))
        ++(SaidAtTheKill(chaos, saidStreams, got) ? totals.saidAtAKill : totals.unknown);
      qint64& previous = last[{from, to}];
      if (seq == previous) ++totals.duplicated;
      if (seq < previous) ++totals.reordered;
      previous = std::max(previous, seq);
      if (to != "*") receivedDirect.insert({from, m->name.toUtf8(), seq});
    }
  }
}

Totals Account(const Chaos& chaos) {
  Totals totals;
  std::set<Stream> saidStreams;
  std::map<QString, std::map<qint64, Said>> saidBy;
  std::map<QString, std::map<qint64, std::vector<int>>> resultsBy;
  for (const auto& m : chaos.all) {
    for (const MemberEvent& e : m->Events("said")) {
      const Said s{e.fields[1], e.fields[2].toLongLong(), e.atMs};
      saidBy[m->name][e.fields[0].toLongLong()] = s;
      saidStreams.insert({m->name.toUtf8(), s.to, s.seq});
    }
    for (const MemberEvent& e : m->Events("result")) {
      resultsBy[m->name][e.fields[0].toLongLong()].push_back(e.fields[1].toInt());
      ++totals.codes[e.fields[1].toInt()];
    }
  }
  std::set<std::tuple<QByteArray, QByteArray, qint64>> receivedDirect;
  CountDeliveries(chaos, saidStreams, totals, receivedDirect);

  std::set<QString> survivors;
  for (MemberProcess* m : chaos.Alive()) survivors.insert(m->name);
  for (MemberProcess* m : chaos.Alive()) {
    const std::vector<MemberEvent> losses = m->Events("lost");
    for (const auto& [id, s] : saidBy[m->name]) {
      ++totals.said;
      const std::vector<int>& codes = resultsBy[m->name][id];
      const bool direct = s.to != "*";
      const bool delivered = receivedDirect.count({m->name.toUtf8(), s.to, s.seq}) > 0;
      if (!codes.empty()) {
        ++totals.answered;
        const bool ok = std::find(codes.begin(), codes.end(), 0) != codes.end();
        if (direct && ok && survivors.count(QString::fromUtf8(s.to)) && !delivered)
          ++totals.okButMissing;
        continue;
      }
      if (direct && delivered) ++totals.resultsLostButDelivered;
      // No result: only allowed for a message said before a loss of the server.
      const qint64 saidAt = s.atMs;  // structured bindings cannot be captured in C++17
      auto loss = std::find_if(losses.begin(), losses.end(),
                               [saidAt](const MemberEvent& l) { return l.atMs >= saidAt; });
      if (loss == losses.end()) {
        ++totals.vanished;
        ADD_FAILURE() << m->name.toStdString() << " id " << id << " to " << s.to.toStdString()
                      << " said at " << s.atMs << " got no result and no loss followed";
        continue;
      }
      ++totals.unansweredBeforeLoss;
      totals.maxLossGapMs = std::max(totals.maxLossGapMs, loss->atMs - s.atMs);
    }
  }
  return totals;
}

}  // namespace

// Each election costs every surviving member one start-up attempt, and a
// member that a server takes in starts counting anew, so members keep trying
// through any number of elections. The rounds are kept few for the test's time.
TEST(Chaos, HostKilledRepeatedlyEveryMessageAccountedFor) {
  Chaos chaos(UniqueName("chaos"));
  const qint64 begin = TestClockMs();
  for (int i = 0; i < members; ++i) ASSERT_TRUE(chaos.Start().Started());
  ASSERT_TRUE(WaitUntil([&] { return chaos.Agreed(0); }, 20000)) << chaos.Describe().toStdString();
  std::printf("chaos: %d members agreed after start in %lld ms\n", members,
              static_cast<long long>(TestClockMs() - begin));
  RecordFigure("agreed_after_start_ms", TestClockMs() - begin);

  std::vector<qint64> convergeMs, joinMs;
  for (int round = 0; round < rounds; ++round) {
    ProcessEventsFor(trafficMs);
    MemberProcess* host = chaos.Host();
    ASSERT_NE(host, nullptr) << chaos.Describe().toStdString();
    int victims = 1;
    const qint64 killedAt = TestClockMs();
    host->Kill();
    if (round % 2 == 1) {  // a plain member goes down with it
      chaos.Alive().front()->Kill();
      ++victims;
    }
    ASSERT_TRUE(WaitUntil([&] { return chaos.Agreed(killedAt); }, convergeLimitMs))
        << "round " << round << "\n"
        << chaos.Describe().toStdString();
    convergeMs.push_back(TestClockMs() - killedAt);

    const qint64 joinStart = TestClockMs();
    for (int i = 0; i < victims; ++i) ASSERT_TRUE(chaos.Start().Started());
    ASSERT_TRUE(WaitUntil([&] { return chaos.Agreed(killedAt); }, convergeLimitMs))
        << "round " << round << " join\n"
        << chaos.Describe().toStdString();
    joinMs.push_back(TestClockMs() - joinStart);
  }
  ProcessEventsFor(trafficMs);

  // Everyone stops sending and hears its results first, then everyone ends:
  // a member that ended at once could miss a message the others still sent it
  // (its sender would hold an Ok for it all the same).
  for (MemberProcess* m : chaos.Alive()) m->Send("quiet");
  for (MemberProcess* m : chaos.Alive())
    EXPECT_TRUE(WaitUntil([m] { return !m->Events("done").empty(); }, 20000))
        << m->name.toStdString() << " never became quiet\n"
        << m->LogTail().toStdString();
  for (MemberProcess* m : chaos.Alive()) m->Send("stop");
  for (MemberProcess* m : chaos.Alive())
    EXPECT_TRUE(m->WaitExited(20000)) << m->name.toStdString() << " crashed or hung\n"
                                      << m->LogTail().toStdString();
  for (MemberProcess* m : chaos.Alive()) {
    const auto done = m->Events("done");
    EXPECT_EQ(done.size(), 1u) << m->name.toStdString();
  }

  const Totals t = Account(chaos);
  auto list = [](const std::vector<qint64>& v) {
    std::string s;
    for (qint64 x : v) s += std::to_string(x) + " ";
    return s;
  };
  std::printf("chaos: convergence after a kill (ms): %s(max %lld)\n", list(convergeMs).c_str(),
              static_cast<long long>(*std::max_element(convergeMs.begin(), convergeMs.end())));
  std::printf("chaos: replacement joined everywhere (ms): %s\n", list(joinMs).c_str());
  RecordFigure("max_convergence_ms", *std::max_element(convergeMs.begin(), convergeMs.end()));
  RecordFigure("max_replacement_join_ms", *std::max_element(joinMs.begin(), joinMs.end()));
  std::printf(
      "chaos: survivors said %d, answered %d, unanswered before a loss %d (max %lld ms before "
      "it), vanished %d; results lost but message delivered %d\n",
      t.said, t.answered, t.unansweredBeforeLoss, static_cast<long long>(t.maxLossGapMs),
      t.vanished, t.resultsLostButDelivered);
  std::printf("chaos: results Ok %d Unknown %d NotSent %d NotWritten %d NoRecipient %d\n",
              t.codes.at(0), t.codes.count(1) ? t.codes.at(1) : 0,
              t.codes.count(2) ? t.codes.at(2) : 0, t.codes.count(3) ? t.codes.at(3) : 0,
              t.codes.count(4) ? t.codes.at(4) : 0);
  std::printf(
      "chaos: delivered %d, damaged %d, duplicated %d, reordered %d, unknown %d (and %d said "
      "by a member as it was killed), Ok but missing at a survivor %d\n",
      t.delivered, t.damaged, t.duplicated, t.reordered, t.unknown, t.saidAtAKill, t.okButMissing);
  std::printf("chaos: whole run %lld ms\n", static_cast<long long>(TestClockMs() - begin));
  RecordFigure("whole_run_ms", TestClockMs() - begin);

  EXPECT_GT(t.said, 1000);
  EXPECT_EQ(t.vanished, 0);
  // A message written on a connection that was lost gets Unknown: none is
  // left without a result, lost host or not.
  EXPECT_EQ(t.unansweredBeforeLoss, 0);
  EXPECT_LE(t.maxLossGapMs, 3000);
  EXPECT_EQ(t.damaged, 0);
  EXPECT_EQ(t.duplicated, 0);
  EXPECT_EQ(t.reordered, 0);
  EXPECT_EQ(t.unknown, 0);
  EXPECT_EQ(t.okButMissing, 0);
}
