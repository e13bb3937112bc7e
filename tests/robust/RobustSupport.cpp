/*
 * Runs member programs as child processes, turns their stdout lines into events, times messages
 * between two members in the test process, and reads /proc for listeners, load and memory.
 * ReadOutput fills the events and the member list; it runs on the process's output signal, so they
 * advance only as Qt handles that process, and once more after an exit to take what is left. The
 * listener helpers build on each other, from socket inodes to pids to the one member.
 */
#include "RobustSupport.h"

#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTextStream>
#include <algorithm>
#include <chrono>

#include "Neighbour.h"
#include "TestClock.h"
#include "TestSupport.h"

namespace CorvelTest {

MemberProcess::MemberProcess(const QString& context, const QString& name,
                             const QStringList& options, const char* program)
    : name(name), startedAt(TestClockMs()), process(new OwnGroupProcess) {
  // ROBUST_LOG_DIR keeps the members' glog output after the test, for a look.
  const QString dir = qEnvironmentVariableIsSet("ROBUST_LOG_DIR")
                          ? qEnvironmentVariable("ROBUST_LOG_DIR")
                          : QDir::tempPath();
  logPath = QDir(dir).filePath(name + "-" + QString::number(startedAt) + ".log");
  process->setStandardErrorFile(logPath);
  QObject::connect(process.get(), &QProcess::readyReadStandardOutput, [this] { ReadOutput(); });
  process->start(program ? program : ROBUST_MEMBER, QStringList{context, name} + options);
  process->waitForStarted(10000);
}

MemberProcess::~MemberProcess() {
  // Ends the child while buffer and events still exist: they are destroyed before process, and
  // output arriving during the wait still goes through ReadOutput.
  if (Running()) {
    process->kill();
    process->waitForFinished(5000);
  }
}

// Qt gives pid 0 when no process runs, so this is false after a failed start and also after the
// member has exited.
bool MemberProcess::Started() const { return process->processId() > 0; }
qint64 MemberProcess::Pid() const { return process->processId(); }
bool MemberProcess::Running() const { return process->state() != QProcess::NotRunning; }

void MemberProcess::Send(const QByteArray& commandLine) {
  process->write(commandLine + '\n');
  // write only queues the bytes; this pushes them into the pipe without needing the event loop.
  process->waitForBytesWritten(1000);
}

void MemberProcess::Kill() {
  killed = true;
  ::kill(static_cast<pid_t>(process->processId()), SIGKILL);
  process->waitForFinished(5000);
  ReadOutput();
}

bool MemberProcess::WaitExited(int timeoutMs) {
  WaitUntil([this] { return !Running(); }, timeoutMs);
  ReadOutput();
  return !Running() && process->exitStatus() == QProcess::NormalExit && process->exitCode() == 0;
}

std::vector<MemberEvent> MemberProcess::Events(const char* kind) const {
  std::vector<MemberEvent> found;
  for (const MemberEvent& e : events)
    if (e.kind == kind) found.push_back(e);
  return found;
}

QString MemberProcess::LogTail(int lines) const {
  QFile file(logPath);
  if (!file.open(QIODevice::ReadOnly)) return QString();
  QStringList all = QString::fromUtf8(file.readAll()).split('\n');
  // A final newline leaves an empty last element that counts as a line: "a\nb\n" with lines = 2
  // gives "b\n".
  return all.mid(std::max(0, static_cast<int>(all.size()) - lines)).join('\n');
}

void MemberProcess::ReadOutput() {
  // Output can arrive cut in mid-line, so the buffer lives across calls.
  buffer += process->readAllStandardOutput();
  for (const QByteArray& line : TakeLines(buffer)) {
    QList<QByteArray> words = line.split(' ');
    if (words.size() < 2) continue;
    // "got 5120 a b 7 ok" becomes kind got, atMs 5120 and the fields a, b, 7, ok.
    MemberEvent e{words[0], words[1].toLongLong(), words.mid(2)};
    if (e.kind == "members")
      members = e.fields.isEmpty() || e.fields[0].isEmpty()
                    ? QStringList()
                    : QString::fromUtf8(e.fields[0]).split(',');
    if (e.kind == "host") lastHostAt = e.atMs;
    events.push_back(std::move(e));
  }
}

bool CanaryPair::Start(const QString& context) {
  using Kestro::Corvel::Context;
  a.reset(new Context(context, "a", nullptr, Context::NoServer));
  b.reset(new Context(context, "b", nullptr, Context::NoServer));
  // The lambda keeps this, so the pair must stay at its address after Start.
  QObject::connect(b.get(), &Context::GotMessage,
                   [this](const QString&, const QByteArray& what) { lastReceived = what; });
  return a->WaitMember("b", 10000) && b->WaitMember("a", 10000) && LatencyMs(5000) >= 0;
}

qint64 CanaryPair::LatencyMs(int timeoutMs) {
  // The number keeps a late canary from a timed-out call from passing for this one.
  const QByteArray canary = "canary " + QByteArray::number(++sent);
  const qint64 sentAt = TestClockMs();
  a->Say("b", canary);
  if (!WaitUntil([&] { return lastReceived == canary; }, timeoutMs)) return -1;
  return TestClockMs() - sentAt;
}

QString ServerPath(const QString& context) { return SocketPathOf(context); }

namespace {

// Inodes of the sockets in the listening state bound at path.
QList<QByteArray> ListeningInodes(const QString& path) {
  QFile table("/proc/net/unix");
  QList<QByteArray> inodes;
  if (!table.open(QIODevice::ReadOnly)) return inodes;
  for (const QByteArray& line : table.readAll().split('\n')) {
    // simplified() collapses the column padding, so the indexes hold; an unbound socket has no
    // path and fails the size check.
    const QList<QByteArray> f = line.simplified().split(' ');
    // Num RefCount Protocol Flags Type St Inode Path; flags 00010000 = listening
    if (f.size() >= 8 && f[3] == "00010000" && QString::fromUtf8(f[7]) == path) inodes.append(f[6]);
  }
  return inodes;
}

}  // namespace

std::vector<qint64> ListeningPids(const QString& path, const std::vector<qint64>& pids) {
  const QList<QByteArray> inodes = ListeningInodes(path);
  std::vector<qint64> found;
  for (qint64 pid : pids) {
    const QDir fds(QString("/proc/%1/fd").arg(pid));
    // These links lead to sockets, not files or folders, and QDir lists such entries only with
    // System.
    for (const QString& fd : fds.entryList(QDir::System | QDir::NoDotAndDotDot)) {
      // Qt makes the target absolute, as in /proc/12/fd/socket:[4711], hence the match on its end.
      const QString target = QFile::symLinkTarget(fds.filePath(fd));
      for (const QByteArray& inode : inodes)
        if (target.endsWith("socket:[" + QString::fromLatin1(inode) + "]")) found.push_back(pid);
    }
  }
  return found;
}

qint64 ListeningPid(const QString& path, const std::vector<qint64>& pids) {
  const std::vector<qint64> found = ListeningPids(path, pids);
  return found.size() == 1 ? found.front() : -1;
}

MemberProcess* ListeningMember(const QString& path, const std::vector<MemberProcess*>& members) {
  std::vector<qint64> pids;
  for (MemberProcess* m : members) pids.push_back(m->Pid());
  // Without a single listener this is -1, which no Pid() equals.
  const qint64 pid = ListeningPid(path, pids);
  for (MemberProcess* m : members)
    if (m->Pid() == pid) return m;
  return nullptr;
}

int UsableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  return sched_getaffinity(0, sizeof set, &set) == 0 ? std::max(1, CPU_COUNT(&set)) : 1;
}

int LoadOverCores() {
  QFile file("/proc/loadavg");
  if (!file.open(QIODevice::ReadOnly)) return 1;
  const double load = file.readAll().split(' ').value(0).toDouble();
  // Counts the whole machine's online cores, not this process's affinity, because the load average
  // is machine-wide too.
  const int cores = std::max(1, static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN)));
  return std::max(1, static_cast<int>((load + cores - 1) / cores));
}

qint64 PeakRssKiB(qint64 pid) {
  QFile status(QString("/proc/%1/status").arg(pid));
  if (!status.open(QIODevice::ReadOnly)) return -1;
  for (const QByteArray& line : status.readAll().split('\n'))
    if (line.startsWith("VmHWM:")) return line.mid(6).trimmed().split(' ')[0].toLongLong();
  return -1;
}

}  // namespace CorvelTest
