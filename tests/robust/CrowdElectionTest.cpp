// Six hundred members (a quarter under a sanitizer) spread over six processes:
// they all list all soon after the last one opened, and when the process that
// hosts is killed, twice in a row, the survivors elect a new host and list
// exactly the survivors within a few seconds each time.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "RobustSupport.h"
#include "TestSupport.h"

using namespace CorvelTest;

namespace {

constexpr int processes = 6;
constexpr int perProcess = crowdMembers / processes;

class Crowds {
 public:
  explicit Crowds(const QString& context) : context(context), path(ServerPath(context)) {
    for (int i = 0; i < processes; ++i)
      all.emplace_back(new MemberProcess(context, QString("p%1m").arg(i),
                                         {QString::number(perProcess)}, ROBUST_CROWD));
  }

  std::vector<MemberProcess*> Alive() const {
    std::vector<MemberProcess*> alive;
    for (const auto& p : all)
      if (!p->Killed()) alive.push_back(p.get());
    return alive;
  }

  // Every living process is told the names its members should list: those of
  // every living process but spared.
  void ExpectAliveBut(const MemberProcess* spared) {
    QStringList names;
    for (MemberProcess* p : Alive())
      if (p != spared)
        for (int i = 0; i < perProcess; ++i)
          names << p->name + QString("%1").arg(i, 4, 10, QChar('0'));
    for (MemberProcess* p : Alive()) {
      if (p == spared) continue;
      const size_t before = p->Events("complete").size();
      p->Send("expect " + names.join(',').toUtf8());
      told.push_back({p, before});
    }
  }
  // The processes told last have all taken in what they were told.
  bool TakenIn() {
    for (const auto& [p, before] : told)
      if (p->Events("complete").size() <= before) return false;
    return true;
  }

  static const MemberEvent* LastComplete(const MemberProcess* p) {
    const auto& events = p->Events();
    for (auto e = events.rbegin(); e != events.rend(); ++e)
      if (e->kind == "complete") return &*e;
    return nullptr;
  }
  int Complete() const {
    int complete = 0;
    for (MemberProcess* p : Alive())
      if (const MemberEvent* e = LastComplete(p)) complete += e->fields[0].toInt();
    return complete;
  }
  int AliveMembers() const { return static_cast<int>(Alive().size()) * perProcess; }
  // When the last member came to list exactly what it should.
  qint64 CompletedAt() const {
    qint64 at = 0;
    for (MemberProcess* p : Alive())
      if (const MemberEvent* e = LastComplete(p)) at = std::max(at, e->atMs);
    return at;
  }
  qint64 LastStartedAt() const {
    qint64 at = 0;
    for (MemberProcess* p : Alive())
      for (const MemberEvent& e : p->Events("started")) at = std::max(at, e.atMs);
    return at;
  }
  bool AllStarted() const {
    for (MemberProcess* p : Alive())
      if (p->Events("started").empty()) return false;
    return true;
  }

  MemberProcess* Host() const { return ListeningMember(path, Alive()); }

  QString Describe() const {
    QString text = QString("%1 of %2 members list exactly the living ones\n")
                       .arg(Complete())
                       .arg(AliveMembers());
    for (MemberProcess* p : Alive()) {
      const MemberEvent* e = LastComplete(p);
      text += p->name +
              QString(" (pid %1): %2 complete, host at %3\n")
                  .arg(p->Pid())
                  .arg(e ? e->fields[0].constData() : "no")
                  .arg(p->LastHostAt()) +
              p->LogTail(6) + "\n";
    }
    return text;
  }

  const QString context;
  const QString path;
  std::vector<std::unique_ptr<MemberProcess>> all;
  std::vector<std::pair<MemberProcess*, size_t>> told;
};

// 600 lists of up to 600 names reach 600 members on one machine, and after a
// loss every survivor passes the start lock once, one after the other: with
// fewer than 8 cores, or cores that other work keeps busy, that takes longer.
// The load is read before this test adds its own.
int CoreFactor(int loadOverCores) { return std::max(1, 8 / UsableCores()) * loadOverCores; }

// How long to wait at all: a sanitizer slows the members several times over
// (600 took about 55 s to list all under ASan on 2 cores), and only the plain
// build bounds the times.
constexpr int listWaitMs = underSanitizer ? 150000 : 60000;
constexpr int electionWaitMs = underSanitizer ? 90000 : 30000;

TEST(CrowdElection, SixHundredMembersElectTwiceInARow) {
  const int factor = CoreFactor(LoadOverCores());
  std::printf("crowd: %d usable cores, bounds times %d\n", UsableCores(), factor);
  Crowds crowds(UniqueName("crowd"));
  crowds.ExpectAliveBut(nullptr);
  ASSERT_TRUE(WaitUntil([&] { return crowds.AllStarted(); }, listWaitMs))
      << crowds.Describe().toStdString();
  const bool all =
      WaitUntil([&] { return crowds.Complete() == crowds.AliveMembers(); }, listWaitMs);
  const qint64 listedMs = crowds.CompletedAt() - crowds.LastStartedAt();
  std::printf("crowd: %d members in %d processes: all list all %lld ms after the last start\n",
              crowds.AliveMembers(), processes, static_cast<long long>(listedMs));
  RecordFigure("all_list_all_ms", listedMs);
  ASSERT_TRUE(all) << crowds.Describe().toStdString();
  // Generous, as scheduling on a busy machine wants: the bounds still catch a
  // list diff that grows with the square of the members (21.7 s at 600) and an election that
  // sits out the 10 s start bound; the figures themselves are printed.
  if (!underSanitizer) {
    EXPECT_LT(listedMs, 2 * 5000 * factor);
  }

  for (int round = 1; round <= 2; ++round) {
    MemberProcess* host = crowds.Host();
    ASSERT_NE(host, nullptr) << "round " << round << "\n" << crowds.Describe().toStdString();
    crowds.ExpectAliveBut(host);
    ASSERT_TRUE(WaitUntil([&] { return crowds.TakenIn(); }, 10000));
    const qint64 killedAt = TestClockMs();
    host->Kill();
    const bool agreed = WaitUntil(
        [&] {
          const MemberProcess* next =
              crowds.Complete() == crowds.AliveMembers() ? crowds.Host() : nullptr;
          return next && next->LastHostAt() >= killedAt;
        },
        electionWaitMs);
    const qint64 electionMs = crowds.CompletedAt() - killedAt;
    std::printf(
        "crowd: election %d: %d survivors list exactly the survivors %lld ms after the "
        "host's process was killed\n",
        round, crowds.AliveMembers(), static_cast<long long>(electionMs));
    RecordFigure("election_" + std::to_string(round) + "_ms", electionMs);
    ASSERT_TRUE(agreed) << "round " << round << "\n" << crowds.Describe().toStdString();
    // The new host holds its first list back for 1 s after it began to
    // listen, so that the others can register first: that second is in here.
    if (!underSanitizer) {
      EXPECT_LT(electionMs, 3 * 2500 * factor) << "round " << round;
    }
  }
}

}  // namespace
