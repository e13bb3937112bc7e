// Member processes for the robustness tests (tests/robust/RobustMember.cpp),
// their event lines, and what the operating system tells about them.
#pragma once

#include <QByteArray>
#include <QList>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <memory>
#include <vector>

#include "Corvel.h"

namespace CorvelTest {

struct MemberEvent {
  QByteArray kind;  // said, result, got, members, host, lost, busy, done
  qint64 atMs;
  QList<QByteArray> fields;  // the words after the time
};

class MemberProcess {
 public:
  // program: another member program taking the same first two arguments
  // (null for tests/robust/RobustMember.cpp).
  MemberProcess(const QString& context, const QString& name, const QStringList& options = {},
                const char* program = nullptr);
  ~MemberProcess();

  const QString name;
  const qint64 startedAt;

  bool Started() const;
  qint64 Pid() const;
  void Send(const QByteArray& commandLine);
  void Kill();  // SIGKILL
  bool Killed() const { return killed; }
  // Waits for the process to end by itself; true when it exited normally with 0.
  bool WaitExited(int timeoutMs);
  bool Running() const;

  const std::vector<MemberEvent>& Events() const { return events; }
  std::vector<MemberEvent> Events(const char* kind) const;
  QStringList Members() const { return members; }
  qint64 LastHostAt() const { return lastHostAt; }
  // The last lines of the member's glog output, for failure messages.
  QString LogTail(int lines = 30) const;

 private:
  void ReadOutput();

  std::unique_ptr<QProcess> process;
  QString logPath;
  QByteArray buffer;
  std::vector<MemberEvent> events;
  QStringList members;
  qint64 lastHostAt = -1;
  bool killed = false;
};

// Members a and b in the test process, for timing a message from a to b.
struct CanaryPair {
  // Joins a and b; true once they see each other and a first canary came.
  bool Start(const QString& context);
  // Milliseconds until a message from a reaches b; -1 after timeoutMs.
  qint64 LatencyMs(int timeoutMs);

  std::unique_ptr<Kestro::Corvel::Context> a, b;
  int sent = 0;
  QByteArray lastReceived;
};

// The path of the context's local server in this process's temp folder.
QString ServerPath(const QString& context);
// The pids among pids that hold a socket listening at path. A socket keeps
// the path it was bound to even after the file has been removed.
std::vector<qint64> ListeningPids(const QString& path, const std::vector<qint64>& pids);
// The one pid that listens at path; -1 when none or several do.
qint64 ListeningPid(const QString& path, const std::vector<qint64>& pids);
// The cores this process may run on.
// Under a sanitizer members and host are slowed many times over and keep
// shadow memory: times and sizes there show only that everything happens.
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define CORVEL_ROBUST_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || \
    defined(CORVEL_ROBUST_SANITIZED)
constexpr bool underSanitizer = true;
#else
constexpr bool underSanitizer = false;
#endif
// The crowd of the scale cases. Under a sanitizer, where no time bound is
// checked, a quarter of it walks the same paths (still three times Qt's
// listen backlog of 50, so newcomers are turned away and come again) at a
// small part of the cost; the plain builds keep the 600 and their bounds.
constexpr int crowdMembers = underSanitizer ? 150 : 600;

int UsableCores();
// How many times over the machine's runnable work (the load average of the
// last minute) fills its cores, rounded up; at least 1.
int LoadOverCores();
// The one of members whose process listens at path; null when none or
// several do.
MemberProcess* ListeningMember(const QString& path, const std::vector<MemberProcess*>& members);
// Peak resident set size (VmHWM) of a live process, in KiB; -1 if unknown.
qint64 PeakRssKiB(qint64 pid);

}  // namespace CorvelTest
