// A member for the robustness tests, built on the public header only. It sends
// checksummed messages at a steady rate and reports, one line per event on
// stdout, everything a test needs to account for each message:
//   said T ID TO SEQ          (TO is * for every member)
//   result T ID CODE
//   got T FROM TO SEQ ok|bad  (bad: the payload does not match its checksum)
//   members T a,b,c
//   host T                    (this process began to host the server)
//   lost T                    (this member lost its server)
//   busy T MS / done T
// T is the system's monotonic clock in milliseconds, the same in every process.
// Commands on stdin: "quiet" ends sending and waits for the outstanding
// results (at most 8 s), then goes on receiving; "stop" does the same and then
// exits; "busy MS" blocks the owner thread; "say TO N
// BYTES" sends N messages of BYTES bytes at once (TO * for every member);
// "files" starts a thread that opens and closes a file over and over, as an
// application's own work would.
#include <fcntl.h>
#include <glog/logging.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QSet>
#include <QSocketNotifier>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>

#include "../support/TestClock.h"
#include "Corvel.h"

using Kestro::Corvel::Context;
using Kestro::Corvel::ErrorCode;
using Kestro::Corvel::MessageId;

namespace {

using CorvelTest::TakeLines;
using CorvelTest::TestClockMs;

std::mutex outMutex;

void Print(const std::string& line) {
  std::lock_guard<std::mutex> lock(outMutex);
  std::fprintf(stdout, "%s\n", line.c_str());
  std::fflush(stdout);
}

void PrintEvent(const char* what, const std::string& rest = std::string()) {
  Print(std::string(what) + " " + std::to_string(TestClockMs()) + (rest.empty() ? "" : " " + rest));
}

// Watches the library's own log lines for the moments a test cannot see
// through the public interface: hosting and losing the server.
class EventSink : public google::LogSink {
 public:
  void send(google::LogSeverity, const char*, const char*, int, const struct ::tm*,
            const char* message, size_t length) override {
    const std::string text(message, length);
    if (text.rfind("The server has been initialized on ", 0) == 0) PrintEvent("host");
    if (text.rfind("Client ", 0) == 0 &&
        text.find(" has been disconnected from server") != std::string::npos)
      PrintEvent("lost");
  }
};

// Payload: "FROM TO SEQ SHA1HEX " followed by filler bytes whose SHA-1 it names.
QByteArray MakePayload(const QByteArray& from, const QByteArray& to, qint64 seq, int size,
                       std::mt19937& random) {
  QByteArray filler(size, Qt::Uninitialized);
  for (char& c : filler) c = static_cast<char>(random());
  const QByteArray sum = QCryptographicHash::hash(filler, QCryptographicHash::Sha1).toHex();
  return from + ' ' + to + ' ' + QByteArray::number(seq) + ' ' + sum + ' ' + filler;
}

// Returns "FROM TO SEQ ok|bad"; the sender named inside must be the real one.
std::string CheckPayload(const QString& sender, const QByteArray& what) {
  const QList<QByteArray> head = what.left(200).split(' ');
  if (head.size() < 5) return sender.toStdString() + " ? 0 bad";
  const int fillerAt = head[0].size() + head[1].size() + head[2].size() + head[3].size() + 4;
  const QByteArray sum =
      QCryptographicHash::hash(what.mid(fillerAt), QCryptographicHash::Sha1).toHex();
  const bool ok = sum == head[3] && head[0] == sender.toUtf8();
  return (head[0] + ' ' + head[1] + ' ' + head[2]).toStdString() + (ok ? " ok" : " bad");
}

class Member : public QObject {
 public:
  Member(const QString& contextName, const QString& name, int intervalMs, int maxPayload, int flags)
      : name(name.toUtf8()),
        context(contextName, name, nullptr, flags),
        maxPayload(maxPayload),
        random(std::hash<std::string>()(name.toStdString())) {
    QObject::connect(&context, &Context::GotMessage, this, &Member::OnMessage);
    QObject::connect(&context, &Context::GotResult, this, &Member::OnResult);
    QObject::connect(&context, &Context::MemberJoined, this, &Member::PrintMembers);
    QObject::connect(&context, &Context::MemberQuit, this, &Member::PrintMembers);
    QObject::connect(&sendTimer, &QTimer::timeout, this, &Member::SendOne);
    if (intervalMs > 0) sendTimer.start(intervalMs);
  }

  void Command(const QByteArray& line) {
    const QList<QByteArray> words = line.trimmed().split(' ');
    if (words[0] == "quiet") return Quiet();
    if (words[0] == "stop") return Stop();
    if (words[0] == "busy" && words.size() == 2) {
      PrintEvent("busy", words[1].toStdString());
      std::this_thread::sleep_for(std::chrono::milliseconds(words[1].toInt()));
      return;
    }
    if (words[0] == "say" && words.size() == 4)
      for (int i = 0; i < words[2].toInt(); ++i) Send(words[1], words[3].toInt());
    if (words[0] == "files" && !files.joinable()) files = std::thread([this] { UseFiles(); });
  }

  ~Member() override {
    stopFiles = true;
    if (files.joinable()) files.join();
  }

 private:
  void SendOne() {
    const QStringList members = context.Members();
    ++turn;
    if (members.isEmpty() || turn % 5 == 0) return Send("*", Size());
    Send(members[turn % members.size()].toUtf8(), Size());
  }

  int Size() { return std::uniform_int_distribution<int>(0, maxPayload)(random); }

  void Send(const QByteArray& to, int size) {
    const qint64 seq = ++sequence[to];
    const QByteArray payload = MakePayload(name, to, seq, size, random);
    const MessageId id =
        to == "*" ? context.Say(payload) : context.Say(QString::fromUtf8(to), payload);
    outstanding.insert(id);
    PrintEvent("said", std::to_string(id) + " " + to.toStdString() + " " + std::to_string(seq));
  }

  void OnMessage(const QString& from, const QByteArray& what) {
    PrintEvent("got", CheckPayload(from, what));
  }

  void OnResult(MessageId id, ErrorCode code, const QString&) {
    outstanding.remove(id);
    PrintEvent("result", std::to_string(id) + " " + std::to_string(static_cast<int>(code)));
  }

  // Holds a descriptor about half of the time, taking and giving it back
  // thousands of times a second.
  void UseFiles() {
    while (!stopFiles.load(std::memory_order_relaxed)) {
      const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      std::this_thread::sleep_for(std::chrono::microseconds(50));
      if (fd >= 0) ::close(fd);
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
  }

  void PrintMembers() { PrintEvent("members", context.Members().join(',').toStdString()); }

  void Quiet() {
    if (quiet) return;
    quiet = true;
    sendTimer.stop();
    const qint64 until = TestClockMs() + 8000;
    while (!outstanding.isEmpty() && TestClockMs() < until)
      QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    PrintEvent("done", std::to_string(outstanding.size()));
  }

  void Stop() {
    Quiet();
    QCoreApplication::quit();
  }

  const QByteArray name;
  Context context;
  QTimer sendTimer;
  const int maxPayload;
  std::mt19937 random;
  qint64 turn = 0;
  std::map<QByteArray, qint64> sequence;
  QSet<MessageId> outstanding;
  bool quiet = false;
  std::atomic<bool> stopFiles{false};
  std::thread files;
};

int Option(const QStringList& args, const QString& name, int fallback) {
  const int at = args.indexOf(name);
  return at >= 0 && at + 1 < args.size() ? args[at + 1].toInt() : fallback;
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  google::InitGoogleLogging(argv[0]);
  FLAGS_logtostderr = true;
  EventSink sink;
  google::AddLogSink(&sink);

  const QStringList args = app.arguments();
  if (args.size() < 3) {
    std::fprintf(stderr,
                 "usage: robust_member CONTEXT NAME [--interval MS] [--max-payload BYTES] "
                 "[--flags N]\n");
    return 2;
  }
  int rc = 0;
  {
    Member member(args[1], args[2], Option(args, "--interval", 20),
                  Option(args, "--max-payload", 2048), Option(args, "--flags", 0));
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QByteArray pending;
    QObject::connect(&input, &QSocketNotifier::activated, [&] {
      char buffer[4096];
      const ssize_t got = read(STDIN_FILENO, buffer, sizeof buffer);
      if (got <= 0) {
        input.setEnabled(false);
        member.Command("stop");
        return;
      }
      pending.append(buffer, static_cast<int>(got));
      for (const QByteArray& line : TakeLines(pending)) member.Command(line);
    });
    rc = app.exec();
  }
  google::RemoveLogSink(&sink);
  return rc;
}
