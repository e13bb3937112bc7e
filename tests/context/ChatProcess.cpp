/*
 * Turns a chat process's error output into log records that tests can search. GlogLines parses all
 * lines read so far on each call, Logs filters that result, and WaitLog repeats Logs until
 * something matches or time runs out.
 */
#include "ChatProcess.h"

#include <signal.h>

#include <QTime>

#include "TestSupport.h"

namespace CorvelTest {

ChatProcess::ChatProcess(const QString& context, const QString& name, const QStringList& options)
    : ToolProcess(QStringList{"chat", context, name, "--json", "--verbose"} + options),
      name(name) {}

void ChatProcess::Send(const QString& commandLine) { Write(commandLine.toUtf8() + "\n"); }

void ChatProcess::Kill() {
  Signal(SIGKILL);
  WaitFinished(10000);
}

// A timeout gives false too; the exit code is looked at only once the process has ended.
bool ChatProcess::WaitExited(int timeoutMs) { return WaitFinished(timeoutMs) && ExitCode() == 0; }

// glog lines look like "I20261222 16:23:56.734414  5906 Corvel.cpp:249] text"; a
// text may go on over further lines.
QVector<ChatLog> ChatProcess::GlogLines() const {
  QVector<ChatLog> logs;
  for (const OutputLine& line : ErrorLines()) {
    const QByteArray& text = line.text;
    const int close = text.indexOf("] ");
    // The size check comes first because it guards the reads of text[0] and text[1].
    const bool isHeader = text.size() > 1 && QByteArray("IWEF").contains(text[0]) &&
                          text[1] >= '0' && text[1] <= '9' && close > 0;
    if (isHeader) {
      // "I20261222 16:23:56.734414 ...": the time starts at the tenth byte.
      const QTime time = QTime::fromString(QString::fromLatin1(text.mid(10, 12)), "HH:mm:ss.zzz");
      // The 12 characters drop the microseconds: 16:23:56.734414 gives 59036734; an unreadable
      // time gives -1.
      logs.append({text[0], text.mid(close + 2).toStdString(), line.atMs,
                   time.isValid() ? time.msecsSinceStartOfDay() : -1});
    } else if (!logs.isEmpty()) {
      // A continuation keeps its header's times; lines before the first header are dropped.
      logs.last().text += "\n" + text.toStdString();
    }
  }
  return logs;
}

bool ChatProcess::WaitLog(const std::string& prefix, int timeoutMs, qint64 sinceMs) {
  return WaitUntil([&] { return !Logs(prefix, sinceMs).isEmpty(); }, timeoutMs);
}

QVector<ChatLog> ChatProcess::Logs(const std::string& prefix, qint64 sinceMs) const {
  QVector<ChatLog> found;
  for (const ChatLog& l : GlogLines()) {
    // sinceMs is compared with when the line was read, not when it was logged; an empty prefix
    // matches every text.
    if (l.atMs >= sinceMs && l.text.compare(0, prefix.size(), prefix) == 0) found.append(l);
  }
  return found;
}

}  // namespace CorvelTest
