// A member in a process of its own: `corvel chat CONTEXT NAME --json --verbose`,
// driven over stdin, with its JSON events and its glog lines.
#pragma once

#include <QString>
#include <QStringList>
#include <QVector>
#include <string>

#include "ToolProcess.h"

namespace CorvelTest {

struct ChatLog {
  char severity;  // 'I', 'W', 'E'
  std::string text;
  qint64 atMs;      // TestClockMs() when it was read
  qint64 loggedMs;  // the process's own time of the line (ms since midnight)
};

class ChatProcess : public ToolProcess {
 public:
  ChatProcess(const QString& context, const QString& name, const QStringList& options = {});

  const QString name;

  void Send(const QString& commandLine);
  void Kill();
  // Waits for the process to end on its own; true when it exited with code 0.
  bool WaitExited(int timeoutMs);

  bool WaitLog(const std::string& prefix, int timeoutMs, qint64 sinceMs = 0);
  QVector<ChatLog> Logs(const std::string& prefix, qint64 sinceMs = 0) const;
  // Every glog line so far, in the order the process wrote them.
  QVector<ChatLog> GlogLines() const;
};

}  // namespace CorvelTest
