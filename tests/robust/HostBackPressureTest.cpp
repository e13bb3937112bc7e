// Back-pressure and results between real member processes and a real host:
// a member that reads slowly takes every message while its sender is held to
// its pace, and a stopped member holds up nobody's results but its own.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QBuffer>
#include <QFile>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "Corvel.h"
#include "Protocol.h"
#include "RobustSupport.h"
#include "TestSupport.h"

using namespace CorvelTest;

namespace {

constexpr int okCode = Kestro::Corvel::Ok;
constexpr qint64 mib = 1024 * 1024;

// A member on a plain descriptor that reads at a fixed rate from a thread of
// its own, keeping every byte for the test to parse afterwards.
class PacedReader {
 public:
  PacedReader(const QString& path, const QString& context, const QByteArray& name,
              qint64 bytesPerSecond)
      : fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const QByteArray file = QFile::encodeName(path);
    std::memcpy(address.sun_path, file.constData(),
                std::min<size_t>(file.size(), sizeof address.sun_path - 1));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return;
    using namespace Kestro::Corvel;
    const QByteArray registration =
        MakePacket(context.toUtf8(), commandMessage, MakeMessageBody(0, QByteArray(), name));
    connected = ::send(fd, registration.constData(), registration.size(), MSG_NOSIGNAL) ==
                registration.size();
    reader = std::thread([this, bytesPerSecond] { Read(bytesPerSecond); });
  }
  ~PacedReader() {
    stop = true;
    if (reader.joinable()) reader.join();
    ::close(fd);
  }

  // The MESSAGE packets read so far, whole and valid.
  std::vector<Kestro::Corvel::MessageBody> Messages() {
    QByteArray copy;
    {
      std::lock_guard<std::mutex> lock(mutex);
      copy = bytes;
    }
    QBuffer buffer(&copy);
    buffer.open(QIODevice::ReadOnly);
    std::vector<Kestro::Corvel::MessageBody> messages;
    while (Kestro::Corvel::HoldsWholePacket(&buffer)) {
      const Kestro::Corvel::Packet packet = Kestro::Corvel::ReadPacket(&buffer);
      if (packet.command == Kestro::Corvel::commandMessage)
        messages.push_back(Kestro::Corvel::ParseMessageBody(packet.body));
    }
    return messages;
  }

  bool connected = false;

 private:
  // A megabyte a second taken in one gulp a second, as a member busy with
  // each message for a second would.
  void Read(qint64 bytesPerSecond) {
    char chunk[64 * 1024];
    while (!stop) {
      const auto gulpEnds = std::chrono::steady_clock::now() + std::chrono::seconds(1);
      qint64 gulp = 0;
      while (!stop && gulp < bytesPerSecond) {
        const ssize_t n =
            ::recv(fd, chunk, std::min<qint64>(sizeof chunk, bytesPerSecond - gulp), MSG_DONTWAIT);
        if (n == 0) return;
        if (n < 0) break;
        std::lock_guard<std::mutex> lock(mutex);
        bytes.append(chunk, static_cast<int>(n));
        gulp += n;
      }
      while (!stop && std::chrono::steady_clock::now() < gulpEnds)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  int fd;
  std::thread reader;
  std::atomic<bool> stop{false};
  std::mutex mutex;
  QByteArray bytes;
};

std::map<qint64, const MemberEvent*> ById(const MemberProcess& m, const char* kind) {
  std::map<qint64, const MemberEvent*> byId;
  for (const MemberEvent& e : m.Events()) {
    if (e.kind == kind) byId[e.fields[0].toLongLong()] = &e;
  }
  return byId;
}

class HostBackPressure : public ::testing::Test {
 protected:
  void SetUp() override {
    context = UniqueName("press");
    host = Spawn("host");
    ASSERT_TRUE(WaitUntil([&] { return host->LastHostAt() > 0; }, 10000))
        << host->LogTail().toStdString();
  }
  void TearDown() override {
    for (auto& m : members)
      if (m->Running()) ::kill(static_cast<pid_t>(m->Pid()), SIGCONT);
  }
  MemberProcess* Spawn(const QString& name) {
    members.emplace_back(new MemberProcess(context, name, {"--interval", "0"}));
    return members.back().get();
  }

  QString context;
  std::vector<std::unique_ptr<MemberProcess>> members;
  MemberProcess* host = nullptr;
};

// 24 MiB at 5 MiB/s to a member that reads 1 MB/s: more than the host's
// bound for it plus its kernel's share, so the sender must wait, and every
// message gets through with "OK". The last one cannot be with the reader's
// kernel before the reader has read most of the others.
TEST_F(HostBackPressure, SlowReaderLosesNothingAndHoldsItsSenderToItsPace) {
  constexpr int count = 24;
  constexpr qint64 rate = 1000 * 1000;
  PacedReader r(ServerPath(context), context, "r", rate);
  ASSERT_TRUE(r.connected);
  MemberProcess& s = *Spawn("s");
  ASSERT_TRUE(WaitUntil([&] { return s.Members().contains("r"); }, 10000));
  const qint64 start = TestClockMs();
  for (int i = 0; i < count; ++i) {
    s.Send("say r 1 " + QByteArray::number(mib));
    ProcessEventsFor(200);
  }
  const auto answered = [&] { return ById(s, "result").size() >= size_t(count); };
  ASSERT_TRUE(WaitUntil(answered, 90000)) << ById(s, "result").size() << " of " << count;
  const auto results = ById(s, "result");
  int ok = 0;
  qint64 lastOkAt = 0;
  for (const auto& [id, e] : results) {
    if (e->fields[1].toInt() == okCode) ++ok;
    lastOkAt = std::max(lastOkAt, e->atMs);
  }
  EXPECT_EQ(ok, count) << host->LogTail().toStdString();
  ASSERT_TRUE(WaitUntil([&] { return r.Messages().size() >= size_t(count); }, 30000));
  const auto messages = r.Messages();
  EXPECT_EQ(messages.size(), size_t(count));
  for (const auto& m : messages) EXPECT_EQ(m.clientName, "s");
  // Held to the reader's pace: at 1 MB/s the reader has taken at most
  // (elapsed s) MB, and the last forward reaches its kernel only once what
  // is ahead of it fits in the host's bound and the kernel.
  const qint64 tookMs = lastOkAt - start;
  std::printf("backpressure: %d x 1 MiB at 5 MiB/s to a 1 MB/s reader: %d OK, last after %lld ms\n",
              count, ok, static_cast<long long>(tookMs));
  RecordFigure("last_ok_ms", tookMs);
  EXPECT_GE(tookMs, (count - 4) * mib * 1000 / rate);
  EXPECT_LE(r.Messages().size(), size_t(count));
}

// x is stopped with messages of s waiting for it; s's messages to f are
// answered at once all the same, and those to x end in NOT WRITTEN once x has
// read nothing for the window.
TEST_F(HostBackPressure, ResultsToAFastMemberDoNotWaitForAStoppedOne) {
  MemberProcess& x = *Spawn("x");
  MemberProcess& f = *Spawn("f");
  MemberProcess& s = *Spawn("s");
  ASSERT_TRUE(
      WaitUntil([&] { return s.Members().contains("x") && s.Members().contains("f"); }, 10000));
  ::kill(static_cast<pid_t>(x.Pid()), SIGSTOP);
  ASSERT_TRUE(WaitStopped(x.Pid(), 5000));
  s.Send("say x 24 1048576");
  // Once the host has given up on x for now, everything to x is refused at
  // once and s is read freely.
  ASSERT_TRUE(WaitUntil(
      [&] {
        for (const auto& [id, e] : ById(s, "result"))
          if (e->fields[1].toInt() == Kestro::Corvel::NotWritten) return true;
        return false;
      },
      30000));
  const size_t before = s.Events("said").size();
  for (int round = 0; round < 5; ++round) {
    s.Send("say x 1 1048576");
    s.Send("say f 4 100");
  }
  ASSERT_TRUE(WaitUntil([&] { return s.Events("said").size() >= before + 25; }, 10000));
  std::vector<qint64> toF;
  for (const MemberEvent& e : s.Events("said"))
    if (e.fields[1] == "f") toF.push_back(e.fields[0].toLongLong());
  ASSERT_EQ(toF.size(), 20u);
  const auto answeredF = [&] {
    const auto results = ById(s, "result");
    return std::all_of(toF.begin(), toF.end(), [&](qint64 id) { return results.count(id) > 0; });
  };
  EXPECT_TRUE(WaitUntil(answeredF, 10000));
  const auto said = ById(s, "said");
  const auto results = ById(s, "result");
  qint64 worst = 0;
  for (qint64 id : toF) {
    const auto result = results.find(id);
    if (result == results.end()) continue;
    EXPECT_EQ(result->second->fields[1].toInt(), okCode) << id;
    worst = std::max(worst, result->second->atMs - said.at(id)->atMs);
  }
  std::printf("backpressure: results to a fast member beside a stopped one: worst %lld ms\n",
              static_cast<long long>(worst));
  RecordFigure("worst_result_ms", worst);
  EXPECT_LT(worst, 1000);
  ASSERT_TRUE(WaitUntil([&] { return f.Events("got").size() >= 20; }, 5000));
}

}  // namespace
