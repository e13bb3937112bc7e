// Many members in one process, built on the public header only, so that a
// test can spread a large context over a few processes and kill the one that
// hosts while the others live on. Usage: robust_crowd CONTEXT PREFIX COUNT;
// the members are PREFIX0000 to PREFIX(COUNT-1), opened as fast as they can be.
// Lines on stdout (T: the system's monotonic clock in milliseconds):
//   started T              every member is opened
//   complete T N           N of this process's members list exactly the
//                          expected names (said on every change of N)
//   host T                 a member of this process began to host the server
// Command on stdin: "expect a,b,c" names what every member should list.
#include <glog/logging.h>
#include <sys/resource.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QSet>
#include <QSocketNotifier>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "../support/TestClock.h"
#include "Corvel.h"

using Kestro::Corvel::Context;

namespace {

using CorvelTest::TakeLines;
using CorvelTest::TestClockMs;

void PrintEvent(const char* what, const std::string& rest = std::string()) {
  std::fprintf(stdout, "%s %lld%s%s\n", what, static_cast<long long>(TestClockMs()),
               rest.empty() ? "" : " ", rest.c_str());
  std::fflush(stdout);
}

class HostSink : public google::LogSink {
 public:
  void send(google::LogSeverity, const char*, const char*, int, const struct ::tm*,
            const char* message, size_t length) override {
    if (std::string(message, length).rfind("The server has been initialized on ", 0) == 0)
      PrintEvent("host");
  }
};

// Each member's list is followed through its signals, as a count of names
// that differ from the expected ones: asking hundreds of members for their
// lists at every change would cost more than the lists do.
class Crowd {
 public:
  Crowd(const QString& context, const QString& prefix, int count) : members(count) {
    for (int i = 0; i < count; ++i) {
      Member& m = members[i];
      m.context.reset(
          new Context(context, prefix + QString("%1").arg(i, 4, 10, QChar('0')), nullptr, 0));
      QObject::connect(m.context.get(), &Context::MemberJoined,
                       [this, &m](const QString& name) { Change(m, name, true); });
      QObject::connect(m.context.get(), &Context::MemberQuit,
                       [this, &m](const QString& name) { Change(m, name, false); });
    }
    PrintEvent("started");
  }

  void Expect(const QSet<QString>& names) {
    expected = names;
    for (Member& m : members) {
      m.differing = 0;
      for (const QString& name : m.listed) m.differing += expected.contains(name) ? 0 : 1;
      for (const QString& name : expected) m.differing += m.listed.contains(name) ? 0 : 1;
    }
    Recount();
  }

 private:
  struct Member {
    std::unique_ptr<Context> context;
    QSet<QString> listed;
    int differing = 0;
  };

  void Change(Member& m, const QString& name, bool joined) {
    if (joined == m.listed.contains(name)) return;
    if (joined)
      m.listed.insert(name);
    else
      m.listed.remove(name);
    m.differing += joined == expected.contains(name) ? -1 : 1;
    Recount();
  }

  void Recount() {
    int complete = 0;
    for (const Member& m : members) complete += m.differing == 0 && !expected.isEmpty() ? 1 : 0;
    if (complete == reported) return;
    reported = complete;
    PrintEvent("complete", std::to_string(complete));
  }

  std::vector<Member> members;
  QSet<QString> expected;
  int reported = -1;
};

// The host of a hundred members holds a socket for every member of the
// context beside its own members' sockets and threads.
void RaiseDescriptorLimit() {
  rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace

int main(int argc, char** argv) {
  RaiseDescriptorLimit();
  QCoreApplication app(argc, argv);
  google::InitGoogleLogging(argv[0]);
  FLAGS_logtostderr = true;
  HostSink sink;
  google::AddLogSink(&sink);
  const QStringList args = app.arguments();
  if (args.size() != 4) {
    std::fprintf(stderr, "usage: robust_crowd CONTEXT PREFIX COUNT\n");
    return 2;
  }
  int rc = 0;
  {
    Crowd crowd(args[1], args[2], args[3].toInt());
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QByteArray pending;
    QObject::connect(&input, &QSocketNotifier::activated, [&] {
      char buffer[65536];
      const ssize_t got = read(STDIN_FILENO, buffer, sizeof buffer);
      if (got <= 0) return QCoreApplication::quit();
      pending.append(buffer, static_cast<int>(got));
      for (const QByteArray& line : TakeLines(pending)) {
        if (!line.startsWith("expect ")) continue;
        QSet<QString> names;
        for (const QByteArray& name : line.mid(7).split(','))
          if (!name.isEmpty()) names.insert(QString::fromUtf8(name));
        crowd.Expect(names);
      }
    });
    rc = app.exec();
  }
  google::RemoveLogSink(&sink);
  return rc;
}
