// A member in a process of its own: `corvel chat CONTEXT NAME --json --verbose`,
// driven over stdin, with its JSON events and its glog lines recorded.
#pragma once

#include <QJsonObject>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QVector>
#include <functional>
#include <memory>
#include <string>

namespace CorvelTest {

struct ChatEvent {
  QJsonObject json;
  qint64 atMs;  // on the shared test clock
};

struct ChatLog {
  char severity;  // 'I', 'W', 'E'
  std::string text;
  qint64 atMs;
};

// Milliseconds on one clock shared by every ChatProcess of the test process.
qint64 TestClockMs();

class ChatProcess {
 public:
  ChatProcess(const QString& context, const QString& name, const QStringList& options = {});
  ~ChatProcess();

  const QString name;

  bool Started() const;
  void Send(const QString& commandLine);
  void Kill();
  // Waits for the process to end on its own; true when it exited with code 0.
  bool WaitExited(int timeoutMs);

  bool WaitEvent(const std::function<bool(const QJsonObject&)>& match, int timeoutMs);
  bool WaitEvent(const QString& event, const QString& key, const QString& value, int timeoutMs);
  QVector<ChatEvent> Events(const QString& event) const;
  bool WaitLog(const std::string& prefix, int timeoutMs, qint64 sinceMs = 0);
  QVector<ChatLog> Logs(const std::string& prefix, qint64 sinceMs = 0) const;
  qint64 Pid() const;

 private:
  void ReadOutput();
  void ReadErrors();

  std::unique_ptr<QProcess> process;
  QByteArray outBuffer, errBuffer;
  QVector<ChatEvent> events;
  QVector<ChatLog> logs;
};

}  // namespace CorvelTest
