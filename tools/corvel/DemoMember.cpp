/*
 * Runs the tool's own executable as a chat child and records what it prints. Both pipes are read
 * on QProcess signals, cut into lines and kept in lists, which Events, Has and LogCount then
 * search. The lists grow only as Qt handles the child's output, so a caller must let that happen
 * between Send and a check.
 */
#include "DemoMember.h"

#include <QCoreApplication>
#include <QJsonDocument>

#include "ChatScript.h"

namespace CorvelTool {

DemoMember::DemoMember(const QString& name, const QProcessEnvironment& env,
                       const std::function<void(const QByteArray&)>& showLog)
    : name(name), showLog(showLog) {
  process.setProcessEnvironment(env);
  QObject::connect(&process, &QProcess::readyReadStandardOutput, [this] { ReadOutput(); });
  QObject::connect(&process, &QProcess::readyReadStandardError, [this] { ReadLogs(); });
}

// Kills in the body, while the buffers and lists still exist: process is declared before them and
// so is destroyed after them.
DemoMember::~DemoMember() { Kill(); }

bool DemoMember::Start(const QString& context) {
  process.start(QCoreApplication::applicationFilePath(),
                {"chat", context, name, "--json", "--verbose"});
  shouldRun = process.waitForStarted(5000);
  return shouldRun;
}

void DemoMember::Send(const QByteArray& commandLine) { process.write(commandLine + '\n'); }

void DemoMember::Quit() {
  Send("quit");
  shouldRun = false;
}

void DemoMember::Kill() {
  shouldRun = false;
  if (!Running()) return;
  process.kill();
  process.waitForFinished(5000);
}

bool DemoMember::ExitedCleanly() const {
  return !Running() && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

void DemoMember::ReadOutput() {
  outBuffer += process.readAllStandardOutput();
  for (const QByteArray& line : TakeLines(&outBuffer)) {
    const QJsonDocument doc = QJsonDocument::fromJson(line);
    if (doc.isObject()) events << doc.object();
  }
}

void DemoMember::ReadLogs() {
  errBuffer += process.readAllStandardError();
  for (const QByteArray& line : TakeLines(&errBuffer)) {
    // The kept text starts after the first "] ": "I0101 a.cc:5] ready" is stored as "ready". A
    // line without it is not stored, but still goes to showLog.
    const int close = line.indexOf("] ");
    if (close > 0) logs << line.mid(close + 2);
    if (showLog) showLog(name.toUtf8() + "| " + line);
  }
}

QList<QJsonObject> DemoMember::Events(const QString& event, const QString& key,
                                      const QString& value) const {
  QList<QJsonObject> found;
  for (const QJsonObject& e : events) {
    if (e["event"].toString() != event) continue;
    // Compares as text, so a JSON number 3 matches "3" and true matches "true".
    if (key.isEmpty() || e[key].toVariant().toString() == value) found << e;
  }
  return found;
}

bool DemoMember::Has(const QString& event, const QString& key, const QString& value) const {
  return !Events(event, key, value).isEmpty();
}

int DemoMember::LogCount(const QByteArray& prefix) const {
  int count = 0;
  for (const QByteArray& line : logs) count += line.startsWith(prefix) ? 1 : 0;
  return count;
}

}  // namespace CorvelTool
