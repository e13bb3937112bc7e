#include "ChatProcess.h"

#include <signal.h>

#include <QElapsedTimer>
#include <QJsonDocument>

#include "TestSupport.h"

namespace CorvelTest {

qint64 TestClockMs() {
  static QElapsedTimer clock = [] {
    QElapsedTimer timer;
    timer.start();
    return timer;
  }();
  return clock.elapsed();
}

ChatProcess::ChatProcess(const QString& context, const QString& name, const QStringList& options)
    : name(name), process(std::make_unique<QProcess>()) {
  QObject::connect(process.get(), &QProcess::readyReadStandardOutput, [this] { ReadOutput(); });
  QObject::connect(process.get(), &QProcess::readyReadStandardError, [this] { ReadErrors(); });
  process->start(QStringLiteral(CORVEL_BINARY),
                 QStringList{"chat", context, name, "--json", "--verbose"} + options);
  process->waitForStarted(10000);
}

ChatProcess::~ChatProcess() {
  if (process->state() != QProcess::NotRunning) {
    process->kill();
    process->waitForFinished(10000);
  }
}

bool ChatProcess::Started() const { return process->state() == QProcess::Running; }

void ChatProcess::Send(const QString& commandLine) {
  process->write(commandLine.toUtf8() + "\n");
  process->waitForBytesWritten(1000);
}

void ChatProcess::Kill() {
  ::kill(static_cast<pid_t>(process->processId()), SIGKILL);
  process->waitForFinished(10000);
}

bool ChatProcess::WaitExited(int timeoutMs) {
  const bool ended =
      WaitUntil([this] { return process->state() == QProcess::NotRunning; }, timeoutMs);
  return ended && process->exitStatus() == QProcess::NormalExit && process->exitCode() == 0;
}

void ChatProcess::ReadOutput() {
  outBuffer += process->readAllStandardOutput();
  int end;
  while ((end = outBuffer.indexOf('\n')) >= 0) {
    const QByteArray line = outBuffer.left(end);
    outBuffer.remove(0, end + 1);
    const QJsonDocument doc = QJsonDocument::fromJson(line);
    if (doc.isObject()) events.append({doc.object(), TestClockMs()});
  }
}

// glog lines look like "I20261222 16:23:56.734414  5906 Corvel.cpp:249] text"; a
// text may go on over further lines.
void ChatProcess::ReadErrors() {
  errBuffer += process->readAllStandardError();
  int end;
  while ((end = errBuffer.indexOf('\n')) >= 0) {
    const QByteArray line = errBuffer.left(end);
    errBuffer.remove(0, end + 1);
    const int close = line.indexOf("] ");
    const bool isHeader = line.size() > 1 && QByteArray("IWEF").contains(line[0]) &&
                          line[1] >= '0' && line[1] <= '9' && close > 0;
    if (isHeader) {
      logs.append({line[0], line.mid(close + 2).toStdString(), TestClockMs()});
    } else if (!logs.isEmpty()) {
      logs.last().text += "\n" + line.toStdString();
    }
  }
}

bool ChatProcess::WaitEvent(const std::function<bool(const QJsonObject&)>& match, int timeoutMs) {
  return WaitUntil(
      [&] {
        for (const ChatEvent& e : events) {
          if (match(e.json)) return true;
        }
        return false;
      },
      timeoutMs);
}

bool ChatProcess::WaitEvent(const QString& event, const QString& key, const QString& value,
                            int timeoutMs) {
  return WaitEvent(
      [&](const QJsonObject& o) {
        return o["event"].toString() == event && o[key].toVariant().toString() == value;
      },
      timeoutMs);
}

QVector<ChatEvent> ChatProcess::Events(const QString& event) const {
  QVector<ChatEvent> found;
  for (const ChatEvent& e : events) {
    if (e.json["event"].toString() == event) found.append(e);
  }
  return found;
}

bool ChatProcess::WaitLog(const std::string& prefix, int timeoutMs, qint64 sinceMs) {
  return WaitUntil([&] { return !Logs(prefix, sinceMs).isEmpty(); }, timeoutMs);
}

QVector<ChatLog> ChatProcess::Logs(const std::string& prefix, qint64 sinceMs) const {
  QVector<ChatLog> found;
  for (const ChatLog& l : logs) {
    if (l.atMs >= sinceMs && l.text.compare(0, prefix.size(), prefix) == 0) found.append(l);
  }
  return found;
}

qint64 ChatProcess::Pid() const { return process->processId(); }

}  // namespace CorvelTest
