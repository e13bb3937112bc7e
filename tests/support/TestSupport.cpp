/*
 * Gives tests their log capture, waits, process controls and scoped environment changes. The waits
 * share one loop that keeps handling the calling thread's Qt events, so sockets and timers go on
 * working while a test waits. Log lines may come from any thread, so they are stored under a mutex
 * and searched in copies. The environment helpers build on ScopedEnv, which puts the old value
 * back when it ends.
 */
#include "TestSupport.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <QAbstractEventDispatcher>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QThread>
#include <QTimer>
#include <atomic>
#include <cstdlib>

namespace CorvelTest {

// The sink is registered in the body, when all members exist, since another thread may log through
// it at once.
LogCapture::LogCapture() : beganMs(TestClockMs()) { google::AddLogSink(this); }

LogCapture::~LogCapture() { google::RemoveLogSink(this); }

void LogCapture::send(google::LogSeverity severity, const char* fullFilename,
                      const char* baseFilename, int, const struct ::tm*, const char* message,
                      size_t messageLen) {
  // glog gives the length separately, so the text is built from it and not from a terminating
  // zero.
  std::lock_guard<std::mutex> lock(mutex);
  lines.push_back({severity, fullFilename, baseFilename, std::string(message, messageLen),
                   TestClockMs() - beganMs});
}

std::vector<LogLine> LogCapture::Lines() const {
  std::lock_guard<std::mutex> lock(mutex);
  return lines;
}

std::vector<std::string> LogCapture::Texts() const {
  std::vector<std::string> texts;
  for (const LogLine& line : Lines()) texts.push_back(line.text);
  return texts;
}

// An empty prefix matches every line. The severity must be equal, not just at least as high.
std::vector<LogLine> LogCapture::Matching(const std::string& prefix, int severity) const {
  std::vector<LogLine> found;
  for (const LogLine& line : Lines()) {
    if (line.text.compare(0, prefix.size(), prefix) == 0 &&
        (severity < 0 || line.severity == severity)) {
      found.push_back(line);
    }
  }
  return found;
}

int LogCapture::Count(const std::string& prefix, int severity) const {
  return static_cast<int>(Matching(prefix, severity).size());
}

bool LogCapture::Has(const std::string& prefix, int severity) const {
  return Count(prefix, severity) > 0;
}

// Lines captured before the call count too, so Clear first to wait for a new one. The mutex is
// free while events are handled, so their handlers may log.
bool LogCapture::WaitFor(const std::string& prefix, int timeoutMs, int severity) const {
  return WaitUntil([&] { return Has(prefix, severity); }, timeoutMs);
}

// The start time stays, so atMs of later lines still counts from construction.
void LogCapture::Clear() {
  std::lock_guard<std::mutex> lock(mutex);
  lines.clear();
}

void RecordFigure(const std::string& key, qint64 value) {
  ::testing::Test::RecordProperty(key, std::to_string(value));
}

// The process id keeps parallel processes apart and the counter keeps calls apart: the first call
// in test A.B of process 42 gives "ctx-42-A.B-1".
QString UniqueName(const char* prefix) {
  static std::atomic<int> counter{0};
  const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const QString test =
      info ? QString("%1.%2").arg(info->test_suite_name(), info->name()) : QStringLiteral("none");
  return QString("%1-%2-%3-%4")
      .arg(prefix)
      .arg(QCoreApplication::applicationPid())
      .arg(test)
      .arg(++counter);
}

namespace {

// One pass of a wait: handles the events that came, or sleeps until one comes
// or a millisecond has passed, since what is waited for can also be another
// thread's doing. Sleeping on the events instead of polling them keeps a case
// that sits through a 30 s wait from spending 2 s of CPU on it.
void HandleEventsForAMoment() {
  if (!QAbstractEventDispatcher::instance()) {  // a thread without an event loop
    QThread::usleep(200);
    return;
  }
  // Without this timer processEvents could sleep for good when no event comes. It is local, so it
  // goes away if another event ends the pass first.
  QTimer tick;
  tick.setTimerType(Qt::PreciseTimer);
  tick.setSingleShot(true);
  tick.start(1);
  QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
}

}  // namespace

bool WaitUntil(const std::function<bool()>& predicate, int timeoutMs) {
  QElapsedTimer timer;
  timer.start();
  while (!predicate()) {
    // The last look catches a condition that came true since the loop's check. With a time-out of
    // 0 the predicate is thus still tried, and no events are handled.
    if (timer.elapsed() >= timeoutMs) return predicate();
    HandleEventsForAMoment();
  }
  return true;
}

// The state is the field after the command name in parentheses.
bool WaitStopped(qint64 pid, int timeoutMs) {
  return WaitUntil(
      [pid] {
        QFile stat(QString("/proc/%1/stat").arg(pid));
        if (!stat.open(QIODevice::ReadOnly)) return false;
        const QByteArray line = stat.readAll();
        // The command name may itself hold parentheses, so the last one counts. In "42 (a) b) T 1"
        // it is at index 8, and index 10 holds the state T.
        const int close = line.lastIndexOf(')');
        return close > 0 && line.mid(close + 2, 1) == "T";
      },
      timeoutMs);
}

// The System filter is needed for descriptors of sockets and pipes, whose links have no real
// target. Entries that aren't numbers, such as "." and "..", are dropped.
std::set<int> OpenDescriptors(qint64 pid) {
  std::set<int> open;
  const QStringList names =
      QDir(QString("/proc/%1/fd").arg(pid)).entryList(QDir::AllEntries | QDir::System);
  for (const QString& name : names) {
    bool number = false;
    const int fd = name.toInt(&number);
    if (number) open.insert(fd);
  }
  return open;
}

// The limit is on descriptor numbers: it lies just past the `more`th number
// not in use, so that the process finds exactly that many free ones, whatever
// holes or high numbers (inherited from the parent) it holds.
bool LimitOpenFiles(qint64 pid, int more, rlimit* old) {
  // The process should open and close nothing between this count and the new limit, or the number
  // of free descriptors is off.
  const std::set<int> open = OpenDescriptors(pid);
  if (::prlimit(pid_t(pid), RLIMIT_NOFILE, nullptr, old) != 0) return false;
  int limit = 0;
  // With 0, 1, 2 and 5 open and more = 2, the loop passes 0 to 2, counts 3 and 4 as free and stops
  // at limit 5. Descriptor 5 stays open, as the limit only governs new numbers.
  for (int free = 0; free < more; ++limit) free += open.count(limit) == 0;
  // The hard limit is kept, so the soft one can be raised back to its old value without
  // privileges.
  const rlimit low{rlim_t(limit), old->rlim_max};
  return ::prlimit(pid_t(pid), RLIMIT_NOFILE, &low, nullptr) == 0;
}

void ProcessEventsFor(int ms) {
  QElapsedTimer timer;
  timer.start();
  while (timer.elapsed() < ms) HandleEventsForAMoment();
}

#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
// The modifier runs in the child between fork and exec, so the group exists before the program
// starts. Only async-signal-safe calls belong in it.
OwnGroupProcess::OwnGroupProcess() {
  setChildProcessModifier([] { ::setpgid(0, 0); });
}
#else
void OwnGroupProcess::setupChildProcess() { ::setpgid(0, 0); }
#endif

// hadValue is kept apart because qgetenv returns an empty array both for an unset variable and for
// an empty one. Nested overrides of one variable must end in reverse order to restore it properly.
ScopedEnv::ScopedEnv(const char* name, const QByteArray& value, bool unset)
    : name(name), hadValue(qEnvironmentVariableIsSet(name)), oldValue(qgetenv(name)) {
  if (unset) {
    qunsetenv(name);
  } else {
    qputenv(name, value);
  }
}

ScopedEnv::~ScopedEnv() {
  if (hadValue) {
    qputenv(name.c_str(), oldValue);
  } else {
    qunsetenv(name.c_str());
  }
}

// Does nothing when UBSAN_OPTIONS is empty or unset. Otherwise the variable changes for this
// scope, which affects only processes started within it.
NoVptrCheck::NoVptrCheck() {
  const QByteArray options = qgetenv("UBSAN_OPTIONS");
  if (options.isEmpty()) return;
  QByteArray suppressions;
  // Options are separated by colons, so from "a=1:suppressions=/x/y.supp" this captures
  // "/x/y.supp".
  const QRegularExpressionMatch given =
      QRegularExpression("(?:^|:)suppressions=([^:]+)").match(QString::fromLocal8Bit(options));
  if (given.hasMatch()) {
    QFile file(given.captured(1));
    // The run's own entries are copied because the option appended below names a new file in place
    // of theirs. The newline keeps the added entry off a last line that lacks one.
    if (file.open(QIODevice::ReadOnly)) suppressions = file.readAll() + "\n";
  }
  const QString path = QDir::temp().filePath("ubsan-no-vptr.supp");
  QFile file(path);
  if (!file.open(QIODevice::WriteOnly) || file.write(suppressions + "vptr:*\n") < 0) {
    ADD_FAILURE() << "can't write " << path.toStdString();
    return;
  }
  env = std::make_unique<ScopedEnv>("UBSAN_OPTIONS",
                                    options + ":suppressions=" + QFile::encodeName(path));
}

// The values travel under names of their own because the test main overwrites TMPDIR and USER in
// each process; SharedContext sets them again from these copies.
QProcessEnvironment SharedContextEnvironment(const char* prefix, const QString& contextName) {
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  const QString name = QString::fromLatin1(prefix);
  environment.insert(name + "_TMPDIR", QDir::tempPath());
  environment.insert(name + "_USER", qEnvironmentVariable("USER"));
  environment.insert(name + "_CONTEXT", contextName);
  return environment;
}

SharedContext::SharedContext(const char* prefix) {
  const std::string name(prefix);
  const QByteArray tmp = qgetenv((name + "_TMPDIR").c_str());
  // The folder variable alone decides whether the process was started this way; without it the
  // environment stays as it is and Given is false.
  if (tmp.isEmpty()) return;
  tmpDir = std::make_unique<ScopedEnv>("TMPDIR", tmp);
  user = std::make_unique<ScopedEnv>("USER", qgetenv((name + "_USER").c_str()));
  contextName = QString::fromUtf8(qgetenv((name + "_CONTEXT").c_str()));
}

// Each failed step returns early and leaves reader null, which makes Ok false. One thread can do
// both ends, since the kernel completes the connection before the server accepts it.
SocketPair::SocketPair() {
  const QString name = UniqueName("pair");
  if (!server.listen(name)) return;
  writer.connectToServer(name);
  if (!writer.waitForConnected(3000)) return;
  if (!server.waitForNewConnection(3000)) return;
  reader = server.nextPendingConnection();
}

SocketPair::~SocketPair() { writer.abort(); }

// The reader shares this thread and can't drain the socket meanwhile. More bytes than the kernel's
// buffer takes would stall here until a 3 s wait fails, with the rest still held in writer.
void SocketPair::Write(const QByteArray& bytes) {
  writer.write(bytes);
  while (writer.bytesToWrite() > 0 && writer.waitForBytesWritten(3000)) {
  }
}

}  // namespace CorvelTest
