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
  qint64 atMs;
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

 private:
  QVector<ChatLog> GlogLines() const;
};

}  // namespace CorvelTest
