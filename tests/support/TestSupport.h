// Shared test helpers: a glog sink that records every line, unique names,
// event-driven waits, environment overrides and a real local socket pair.
#pragma once

#include <glog/logging.h>
#include <sys/resource.h>

#include <QByteArray>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QLocalServer>
#include <QLocalSocket>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "TestClock.h"

namespace CorvelTest {

struct LogLine {
  google::LogSeverity severity;
  std::string file;      // as the library named its source, e.g. App/IPC/Corvel/Corvel.cpp
  std::string baseName;  // what glog shows, e.g. Corvel.cpp
  std::string text;
  qint64 atMs;  // milliseconds since the capture began
};

// Records every glog line from any thread while it exists.
class LogCapture : public google::LogSink {
 public:
  LogCapture();
  ~LogCapture() override;

  void send(google::LogSeverity severity, const char* fullFilename, const char* baseFilename,
            int line, const struct ::tm* tmTime, const char* message, size_t messageLen) override;

  std::vector<LogLine> Lines() const;
  std::vector<std::string> Texts() const;
  // Lines whose text starts with prefix (and, unless -1, have that severity).
  std::vector<LogLine> Matching(const std::string& prefix, int severity = -1) const;
  int Count(const std::string& prefix, int severity = -1) const;
  bool Has(const std::string& prefix, int severity = -1) const;
  // Handles Qt events of this thread until a matching line exists.
  bool WaitFor(const std::string& prefix, int timeoutMs, int severity = -1) const;
  void Clear();

 private:
  mutable std::mutex mutex;
  std::vector<LogLine> lines;
  qint64 beganMs;  // TestClockMs() at construction
};

// A timing figure of the running test, as a property in gtest's XML report.
void RecordFigure(const std::string& key, qint64 value);

// A context name unique to this process and test.
QString UniqueName(const char* prefix = "ctx");

// Handles Qt events of this thread (sleeping at most 1 ms between passes)
// until predicate holds or timeoutMs has passed; returns the predicate.
bool WaitUntil(const std::function<bool()>& predicate, int timeoutMs);

// Waits until the process is stopped (after a SIGSTOP, which takes effect
// asynchronously); true when it is.
bool WaitStopped(qint64 pid, int timeoutMs);

// The numbers of the descriptors the process pid holds, whatever they refer to.
std::set<int> OpenDescriptors(qint64 pid);

// Lowers the soft limit of open descriptors of the process pid so that it
// may open `more` beyond those it holds now; *old receives the limits it had.
bool LimitOpenFiles(qint64 pid, int more, rlimit* old);

// Handles events for about ms milliseconds; for checking that nothing happens.
void ProcessEventsFor(int ms);

// A child process that leads a process group of its own. A test that stops
// a child (SIGSTOP) needs it to stay stopped; in the test's group, which can
// be orphaned (ctest may start a test apart from its own session), the
// kernel hangs up and continues every stopped process of the group as soon
// as any process of it ends.
class OwnGroupProcess : public QProcess {
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
 public:
  OwnGroupProcess();
#else
 protected:
  void setupChildProcess() override;
#endif
};

// Sets (or, with an empty value and unset=true, unsets) an environment
// variable for the scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const QByteArray& value, bool unset = false);
  ~ScopedEnv();

 private:
  std::string name;
  bool hadValue;
  QByteArray oldValue;
};

// UBSan checks each vptr it has not met before by reading the vtable through
// a pipe; in a process that has no descriptor left the pipe fails and every
// such check is reported as an invalid vptr, and the process aborts. For a
// process started in this scope (under UBSan only) the vptr check is set
// aside by a suppression added to the run's own; its other checks stay.
class NoVptrCheck {
 public:
  NoVptrCheck();

 private:
  std::unique_ptr<ScopedEnv> env;
};

// A test process that another test started to act in the other's context:
// the parent's temp folder, user and context name travel in the variables
// PREFIX_TMPDIR, PREFIX_USER and PREFIX_CONTEXT.
QProcessEnvironment SharedContextEnvironment(const char* prefix, const QString& contextName);
class SharedContext {
 public:
  explicit SharedContext(const char* prefix);
  // False when this process was not started that way.
  bool Given() const { return tmpDir != nullptr; }
  QString contextName;

 private:
  std::unique_ptr<ScopedEnv> tmpDir, user;
};

// A connected pair of real local sockets in this thread: bytes written to
// writer arrive at reader.
class SocketPair {
 public:
  SocketPair();
  ~SocketPair();
  bool Ok() const { return reader != nullptr && writer.state() == QLocalSocket::ConnectedState; }
  // Writes bytes and waits until the kernel has them.
  void Write(const QByteArray& bytes);

  QLocalServer server;
  QLocalSocket writer;
  QLocalSocket* reader = nullptr;  // owned by server
};

}  // namespace CorvelTest
