// The host serves everyone whatever one member does: a member that stops
// reading (SIGSTOP), a raw client that never reads, members that quit
// together, connections that never speak, a host out of file descriptors or
// robbed of its socket file. Real member processes, real sockets.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "Corvel.h"
#include "Protocol.h"
#include "RobustSupport.h"
#include "SocketQueues.h"
#include "TestSupport.h"

using namespace CorvelTest;
using Kestro::Corvel::Context;

namespace {

// The host's allowance per member (16 MiB of forwards plus one message, 1 MiB
// of results) and room for the packets it is routing at the moment.
constexpr qint64 hostGrowthLimitKiB = (16 + 1 + 1 + 14) * 1024;
// A sanitizer's quarantine and shadow memory: sizes mean nothing there.
constexpr bool sizesMeanSomething = !underSanitizer;
constexpr int okCode = Kestro::Corvel::Ok;
constexpr int notWrittenCode = Kestro::Corvel::NotWritten;
constexpr int noRecipientCode = Kestro::Corvel::NoRecipient;

void Stop(const MemberProcess& m) { ::kill(static_cast<pid_t>(m.Pid()), SIGSTOP); }
void Resume(const MemberProcess& m) { ::kill(static_cast<pid_t>(m.Pid()), SIGCONT); }

// A client on a plain descriptor: it writes with blocking calls and reads
// nothing at all, not even into a library buffer.
class RawClient {
 public:
  explicit RawClient(const QString& path) : fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const QByteArray name = QFile::encodeName(path);
    std::memcpy(address.sun_path, name.constData(),
                std::min<size_t>(name.size(), sizeof address.sun_path - 1));
    connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~RawClient() {
    if (writer.joinable()) writer.join();
    ::close(fd);
  }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool Write(const QByteArray& bytes) {
    qint64 done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::send(fd, bytes.constData() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += n;
    }
    return true;
  }
  // Writes from a thread of its own, since the host may take its time.
  void WriteInBackground(QByteArray bytes) {
    writer = std::thread([this, bytes] {
      Write(bytes);
      writing = false;
    });
  }
  // True once the background write is over and the host has read all of it
  // (or the connection ended).
  bool AllRead() const { return !writing && UnreadByPeer(fd) <= 0; }

  bool connected = false;

 private:
  int fd;
  std::thread writer;
  std::atomic<bool> writing{true};
};

QByteArray Registration(const QString& context, const QByteArray& name) {
  using namespace Kestro::Corvel;
  return MakePacket(context.toUtf8(), commandMessage, MakeMessageBody(0, QByteArray(), name));
}

QByteArray MessageTo(const QString& context, qint64 id, const QByteArray& to,
                     const QByteArray& payload) {
  using namespace Kestro::Corvel;
  return MakePacket(context.toUtf8(), commandMessage, MakeMessageBody(id, to, payload));
}

// What a sender's "said" and "result" lines tell about its messages to one
// recipient: the sequence number of each, and its result code (-1: none yet).
std::map<qint64, int> ResultsBySeq(const MemberProcess& sender, const QByteArray& to) {
  std::map<qint64, qint64> seqById;
  for (const MemberEvent& e : sender.Events("said"))
    if (e.fields[1] == to) seqById[e.fields[0].toLongLong()] = e.fields[2].toLongLong();
  std::map<qint64, int> codes;
  for (const auto& [id, seq] : seqById) codes[seq] = -1;
  for (const MemberEvent& e : sender.Events("result")) {
    const auto found = seqById.find(e.fields[0].toLongLong());
    if (found != seqById.end()) codes[found->second] = e.fields[1].toInt();
  }
  return codes;
}

// The sequence numbers of the messages from one sender, in the order they came.
std::vector<qint64> ReceivedSeqs(const MemberProcess& recipient, const QString& from) {
  std::vector<qint64> seqs;
  for (const MemberEvent& e : recipient.Events("got"))
    if (e.fields[0] == from.toUtf8() && e.fields[3] == "ok")
      seqs.push_back(e.fields[2].toLongLong());
  return seqs;
}

std::vector<qint64> SeqsWithCode(const std::map<qint64, int>& codes, int code) {
  std::vector<qint64> seqs;
  for (const auto& [seq, c] : codes)
    if (c == code) seqs.push_back(seq);
  return seqs;
}

int CountAnswered(const std::map<qint64, int>& codes) {
  return static_cast<int>(
      std::count_if(codes.begin(), codes.end(), [](const auto& c) { return c.second >= 0; }));
}

class HostFairness : public ::testing::Test {
 protected:
  void SetUp() override {
    context = UniqueName("fair");
    host = Spawn("host");
    ASSERT_TRUE(WaitUntil([&] { return host->LastHostAt() > 0; }, 10000))
        << host->LogTail().toStdString();
  }

  void TearDown() override {
    for (auto& m : members)
      if (m->Running()) Resume(*m);
    canary.a.reset();
    canary.b.reset();
  }

  MemberProcess* Spawn(const QString& name, const QStringList& options = {"--interval", "0"}) {
    members.emplace_back(new MemberProcess(context, name, options));
    return members.back().get();
  }

  // Two members in this process that time a message from one to the other.
  void StartCanaries() { ASSERT_TRUE(canary.Start(context)); }
  qint64 CanaryLatencyMs(int timeoutMs) { return canary.LatencyMs(timeoutMs); }

  // The slowest of a few canaries, each given up to 5 s.
  qint64 WorstCanaryMs(int count = 5) {
    qint64 worst = 0;
    for (int i = 0; i < count; ++i) {
      const qint64 ms = CanaryLatencyMs(5000);
      if (ms < 0) return -1;
      worst = std::max(worst, ms);
    }
    return worst;
  }

  bool AllList(const std::vector<MemberProcess*>& processes, const QStringList& names,
               int timeoutMs) {
    return WaitUntil(
        [&] {
          return std::all_of(processes.begin(), processes.end(),
                             [&](MemberProcess* m) { return m->Members() == names; });
        },
        timeoutMs);
  }

  // r stops reading; s sends it count messages, and the host reads all of
  // them (those past r's allowance get NotWritten).
  void StopWithFullBuffer(MemberProcess& r, MemberProcess& s, int count) {
    ASSERT_TRUE(WaitUntil([&] { return s.Members().contains(r.name); }, 10000));
    Stop(r);
    SayAndWaitHostRead(s, r.name.toUtf8(), count, 1048576);
  }

  // s's first messages to `to`; returns once the host has read their bytes.
  void SayAndWaitHostRead(MemberProcess& s, const QByteArray& to, int count, int size) {
    const qint64 readBefore = BytesReadBy(host->Pid());
    s.Send("say " + to + " " + QByteArray::number(count) + " " + QByteArray::number(size));
    ASSERT_TRUE(WaitUntil([&] { return int(s.Events("said").size()) >= count; }, 20000));
    const qint64 bytes = FloodBytes(s.name.toUtf8(), to, count, size);
    ASSERT_TRUE(WaitUntil([&] { return BytesReadBy(host->Pid()) - readBefore >= bytes; }, 30000))
        << "the host read " << BytesReadBy(host->Pid()) - readBefore << " of " << bytes
        << " bytes\n"
        << host->LogTail(60).toStdString();
  }

  // The packets of a member's first count messages to `to` (see RobustMember:
  // "FROM TO SEQ SHA1HEX " and size filler bytes).
  qint64 FloodBytes(const QByteArray& from, const QByteArray& to, int count, int size) const {
    qint64 bytes = 0;
    for (int seq = 1; seq <= count; ++seq) {
      const int payload = from.size() + to.size() + QByteArray::number(seq).size() + 40 + 4 + size;
      bytes += MessageTo(context, seq, to, QByteArray(payload, 'x')).size();
    }
    return bytes;
  }

  QString context;
  std::vector<std::unique_ptr<MemberProcess>> members;
  MemberProcess* host = nullptr;
  CanaryPair canary;
  std::unique_ptr<Context>& a{canary.a};
  std::unique_ptr<Context>& b{canary.b};
};

TEST_F(HostFairness, StoppedRecipientCostsTheHostAtMostItsBoundAndGetsEveryOkMessageInOrder) {
  MemberProcess& r = *Spawn("r");
  MemberProcess& s = *Spawn("s");
  ASSERT_TRUE(AllList({host, &r, &s}, {"host", "r", "s"}, 10000));
  const qint64 before = PeakRssKiB(host->Pid());
  StopWithFullBuffer(r, s, 160);
  const qint64 growth = PeakRssKiB(host->Pid()) - before;
  Resume(r);
  ASSERT_TRUE(WaitUntil([&] { return CountAnswered(ResultsBySeq(s, "r")) == 160; }, 30000))
      << CountAnswered(ResultsBySeq(s, "r")) << " of 160 answered";
  const std::map<qint64, int> codes = ResultsBySeq(s, "r");
  const std::vector<qint64> ok = SeqsWithCode(codes, okCode);
  const std::vector<qint64> notWritten = SeqsWithCode(codes, notWrittenCode);
  ASSERT_TRUE(WaitUntil([&] { return ReceivedSeqs(r, "s").size() >= ok.size(); }, 20000));
  ProcessEventsFor(300);
  std::printf("fair: 160 x 1 MiB to a stopped member: host grew %lld KiB, %zu Ok, %zu NotWritten\n",
              static_cast<long long>(growth), ok.size(), notWritten.size());
  if (sizesMeanSomething) {
    EXPECT_LE(growth, hostGrowthLimitKiB);
  }
  EXPECT_FALSE(notWritten.empty());
  std::map<int, int> histogram;
  for (const auto& [seq, code] : codes) ++histogram[code];
  QString counts;
  for (const auto& [code, n] : histogram) counts += QString(" %1:%2").arg(code).arg(n);
  EXPECT_EQ(ok.size() + notWritten.size(), 160u) << "codes" << counts.toStdString() << "\n"
                                                 << host->LogTail(60).toStdString();
  // Every message that got "OK" arrived, in order, once; no other one.
  EXPECT_EQ(ReceivedSeqs(r, "s"), ok);
}

TEST_F(HostFairness, JoinAndLeaveWhileAMemberIsStoppedDoNotStallTheOthers) {
  StartCanaries();
  MemberProcess& r = *Spawn("r");
  MemberProcess& s = *Spawn("s");
  ASSERT_TRUE(a->WaitMember("r", 10000));
  StopWithFullBuffer(r, s, 40);
  const qint64 joinedAt = TestClockMs();
  std::unique_ptr<Context> j(new Context(context, "j", nullptr, Context::NoServer));
  EXPECT_TRUE(a->WaitMember("j", 5000));
  const qint64 joinMs = TestClockMs() - joinedAt;
  const qint64 afterJoin = WorstCanaryMs();
  const qint64 leftAt = TestClockMs();
  j.reset();
  EXPECT_TRUE(WaitUntil([&] { return !a->HasMember("j"); }, 5000));
  const qint64 leaveMs = TestClockMs() - leftAt;
  const qint64 afterLeave = WorstCanaryMs();
  std::printf(
      "fair: stopped member: join seen in %lld ms, leave in %lld ms, canaries %lld / %lld ms\n",
      static_cast<long long>(joinMs), static_cast<long long>(leaveMs),
      static_cast<long long>(afterJoin), static_cast<long long>(afterLeave));
  EXPECT_GE(afterJoin, 0);
  EXPECT_LT(afterJoin, 2000);
  EXPECT_GE(afterLeave, 0);
  EXPECT_LT(afterLeave, 2000);
  EXPECT_LT(joinMs, 2000);
  EXPECT_LT(leaveMs, 2000);
}

TEST_F(HostFairness, RawClientThatSendsAndNeverReadsHoldsNeitherTheServerNorUnboundedMemory) {
  StartCanaries();
  ASSERT_GE(CanaryLatencyMs(5000), 0);
  const qint64 before = PeakRssKiB(host->Pid());
  RawClient raw(ServerPath(context));
  ASSERT_TRUE(raw.connected);
  ASSERT_TRUE(raw.Write(Registration(context, "raw")));
  ASSERT_TRUE(a->WaitMember("raw", 5000));
  // 8000 messages of 16 KiB to itself: forwards and results pile up for it.
  QByteArray flood;
  const QByteArray payload(16 * 1024, 'f');
  for (int i = 1; i <= 8000; ++i) flood += MessageTo(context, i, "raw", payload);
  raw.WriteInBackground(flood);
  const qint64 during = WorstCanaryMs(10);
  EXPECT_TRUE(WaitUntil([&] { return raw.AllRead(); }, 30000)) << "the flood was not read";
  const qint64 after = WorstCanaryMs();
  const qint64 growth = PeakRssKiB(host->Pid()) - before;
  std::printf(
      "fair: raw client flooding 8000 x 16 KiB: canaries %lld / %lld ms, host grew %lld KiB\n",
      static_cast<long long>(during), static_cast<long long>(after),
      static_cast<long long>(growth));
  EXPECT_GE(during, 0);
  EXPECT_LT(during, 2000);
  EXPECT_GE(after, 0);
  EXPECT_LT(after, 2000);
  if (sizesMeanSomething) {
    EXPECT_LE(growth, hostGrowthLimitKiB);
  }
}

TEST_F(HostFairness, EveryMessageAcknowledgedOkSurvivesTheHostsDeath) {
  MemberProcess& r = *Spawn("r");
  MemberProcess& s = *Spawn("s");
  ASSERT_TRUE(WaitUntil([&] { return s.Members().contains("r"); }, 10000));
  Stop(r);
  SayAndWaitHostRead(s, "r", 2000, 1000);
  // The host has passed on what r's socket takes. How many results that
  // earns is what the test is about, so it waits for them to stop: nothing
  // unread on either side, and no new result at s for a while.
  size_t results = 0;
  qint64 changedAt = TestClockMs();
  ASSERT_TRUE(WaitUntil(
      [&] {
        if (s.Events("result").size() != results) {
          results = s.Events("result").size();
          changedAt = TestClockMs();
        }
        return UnreadInProcess(host->Pid()) == 0 && UnreadInProcess(s.Pid()) == 0 &&
               TestClockMs() - changedAt >= 300;
      },
      20000));
  const std::vector<qint64> ok = SeqsWithCode(ResultsBySeq(s, "r"), okCode);
  host->Kill();
  Resume(r);
  // r reads what its kernel buffer held; the rest of the context elects anew.
  // Waits until every acknowledged message came, or for the bound.
  std::vector<qint64> lost = ok;
  WaitUntil(
      [&] {
        std::vector<qint64> received = ReceivedSeqs(r, "s");
        std::sort(received.begin(), received.end());
        lost.clear();
        std::set_difference(ok.begin(), ok.end(), received.begin(), received.end(),
                            std::back_inserter(lost));
        return lost.empty();
      },
      20000);
  std::printf(
      "fair: host killed with the recipient stopped: %zu acknowledged Ok, %zu of them lost\n",
      ok.size(), lost.size());
  EXPECT_TRUE(lost.empty()) << lost.size() << " acknowledged messages lost, first seq "
                            << lost.front();
}

// Members that leave together must not reappear in the lists of those whose
// names sort after theirs: quitters a0..a3, survivors host, s1 and s2.
TEST_F(HostFairness, MembersThatQuitTogetherLeaveNoGhosts) {
  MemberProcess& s1 = *Spawn("s1");
  MemberProcess& s2 = *Spawn("s2");
  const QStringList survivors{"host", "s1", "s2"};
  const std::vector<MemberProcess*> watching{host, &s1, &s2};
  ASSERT_TRUE(AllList(watching, survivors, 10000));
  int ghostRounds = 0;
  for (int round = 0; round < 8; ++round) {
    const bool kill = round % 2 == 1;
    std::vector<MemberProcess*> quitters;
    for (int i = 0; i < 4; ++i) quitters.push_back(Spawn(QString("a%1").arg(i)));
    ASSERT_TRUE(AllList(watching, QStringList{"a0", "a1", "a2", "a3"} + survivors, 10000))
        << "round " << round;
    for (MemberProcess* q : quitters) {
      if (kill)
        ::kill(static_cast<pid_t>(q->Pid()), SIGKILL);
      else
        q->Send("stop");
    }
    if (!AllList(watching, survivors, 2000)) ++ghostRounds;
    ASSERT_TRUE(AllList(watching, survivors, 10000)) << "round " << round;
    for (MemberProcess* q : quitters) q->WaitExited(5000);
  }
  std::printf("fair: four members quitting together: ghosts after 2 s in %d of 8 rounds\n",
              ghostRounds);
  EXPECT_EQ(ghostRounds, 0);
}

TEST_F(HostFairness, SilentConnectionsHoldNeitherTheOthersNorANewcomer) {
  StartCanaries();
  const size_t open = OpenDescriptors(host->Pid()).size();
  std::vector<std::unique_ptr<RawClient>> silent;
  for (int i = 0; i < 200; ++i) {
    silent.emplace_back(new RawClient(ServerPath(context)));
    ASSERT_TRUE(silent.back()->connected) << i;
  }
  ASSERT_TRUE(WaitUntil([&] { return OpenDescriptors(host->Pid()).size() >= open + 200; }, 10000))
      << "the host took " << OpenDescriptors(host->Pid()).size() - open << " of 200 connections";
  const qint64 worst = WorstCanaryMs();
  const qint64 joinAt = TestClockMs();
  Context newcomer(context, "n", nullptr, Context::NoServer);
  EXPECT_TRUE(a->WaitMember("n", 5000));
  const qint64 joinMs = TestClockMs() - joinAt;
  std::printf(
      "fair: 200 silent connections: canaries at most %lld ms, a newcomer joined in %lld ms\n",
      static_cast<long long>(worst), static_cast<long long>(joinMs));
  EXPECT_GE(worst, 0);
  EXPECT_LT(worst, 2000);
  EXPECT_LT(joinMs, 2000);
}

class HostListening : public HostFairness {
 protected:
  std::vector<qint64> Pids() const {
    std::vector<qint64> pids;
    for (const auto& m : members)
      if (m->Running()) pids.push_back(m->Pid());
    return pids;
  }
  QStringList Names() const {
    QStringList names;
    for (const auto& m : members) names << m->name;
    std::sort(names.begin(), names.end());
    return names;
  }
  std::vector<MemberProcess*> All() const {
    std::vector<MemberProcess*> all;
    for (const auto& m : members) all.push_back(m.get());
    return all;
  }
  int NoRecipientResults() const {
    int n = 0;
    for (const auto& m : members)
      for (const MemberEvent& e : m->Events("result"))
        if (e.fields[1].toInt() == noRecipientCode) ++n;
    return n;
  }
};

// With the host's application idle, or with a thread of it that opens and
// closes files meanwhile, taking the last descriptor and giving it back: then
// for more refusals, as the moment a descriptor is taken under the host's
// accept is rare, but within less time, as that thread also takes the spares
// the refusals need and the host then rests between them.
struct Scarcity {
  const char* name;
  bool opensFiles;
  int refusals;
  int withinMs;
};

void PrintTo(const Scarcity& scarcity, std::ostream* out) { *out << scarcity.name; }

class HostOutOfDescriptors : public HostListening, public ::testing::WithParamInterface<Scarcity> {
 protected:
  void SetUp() override {
    // The host runs out of descriptors (and, under UBSan, out of vptr checks).
    const NoVptrCheck noVptrCheck;
    HostListening::SetUp();
  }
};

TEST_P(HostOutOfDescriptors, KeepsTheOneServer) {
  const Scarcity& scarcity = GetParam();
  if (scarcity.opensFiles) host->Send("files");
  Spawn("m1", {"--interval", "50"});
  Spawn("m2", {"--interval", "50"});
  ASSERT_TRUE(AllList(All(), Names(), 10000));
  const pid_t hostPid = static_cast<pid_t>(host->Pid());
  rlimit old{};
  ASSERT_TRUE(LimitOpenFiles(hostPid, 3, &old));
  for (int i = 0; i < 12; ++i) Spawn(QString("n%1").arg(i, 2, 10, QChar('0')));
  // Until the host has turned away that many connections, or a second server
  // listens.
  WaitUntil(
      [&] {
        return host->LogTail(100000).count("no file descriptor left") >= scarcity.refusals ||
               ListeningPids(ServerPath(context), Pids()) != std::vector<qint64>{host->Pid()};
      },
      scarcity.withinMs);
  const std::vector<qint64> listening = ListeningPids(ServerPath(context), Pids());
  ASSERT_EQ(::prlimit(hostPid, RLIMIT_NOFILE, &old, nullptr), 0)
      << host->LogTail(100).toStdString();
  // A newcomer may have spent its election attempts meanwhile; every member
  // that got in lists the same members as the host.
  const bool agreed = WaitUntil(
      [&] {
        const QStringList list = host->Members();
        for (const char* name : {"host", "m1", "m2"})
          if (!list.contains(name)) return false;
        for (const auto& m : members)
          if (!m->Members().isEmpty() && m->Members() != list) return false;
        return true;
      },
      30000);
  std::printf("fair: host out of descriptors (%s) with 12 newcomers: %zu listening, lists %s\n",
              scarcity.name, listening.size(), agreed ? "agree" : "differ");
  EXPECT_EQ(listening, std::vector<qint64>{host->Pid()});
  EXPECT_TRUE(agreed);
  EXPECT_EQ(ListeningPids(ServerPath(context), Pids()), std::vector<qint64>{host->Pid()});
  EXPECT_EQ(NoRecipientResults(), 0);
  // The host's server never closed (Qt removes its socket file then).
  const QString log = host->LogTail(100000);
  EXPECT_EQ(log.count(" stopped listening") + log.count(" is gone or replaced"), 0)
      << log.toStdString();
}

INSTANTIATE_TEST_SUITE_P(Application, HostOutOfDescriptors,
                         ::testing::Values(Scarcity{"idle", false, 12, 20000},
                                           Scarcity{"opening files", true, 40, 10000}),
                         [](const ::testing::TestParamInfo<Scarcity>& info) {
                           return info.param.opensFiles ? "OpensFiles" : "Idle";
                         });

TEST_F(HostListening, SocketFileRemovedUnderALiveHostIsRestored) {
  Spawn("m1", {"--interval", "50"});
  Spawn("m2", {"--interval", "50"});
  ASSERT_TRUE(AllList(All(), Names(), 10000));
  const QString path = ServerPath(context);
  ASSERT_TRUE(QFile::remove(path));
  const bool restored = WaitUntil(
      [&] { return QFile::exists(path) && ListeningPid(path, Pids()) == host->Pid(); }, 10000);
  for (int i = 0; i < 3; ++i) Spawn(QString("n%1").arg(i));
  const bool agreed = AllList(All(), Names(), 20000);
  std::printf("fair: socket file removed: %s, lists %s\n", restored ? "restored" : "not restored",
              agreed ? "agree" : "differ");
  EXPECT_TRUE(restored);
  EXPECT_TRUE(agreed);
  EXPECT_EQ(ListeningPids(path, Pids()), std::vector<qint64>{host->Pid()});
  EXPECT_EQ(NoRecipientResults(), 0);
}

}  // namespace
