// The corvel binary as a child process: its stdout and stderr read line by
// line as they arrive (JSON lines parsed), each line stamped on the shared
// test clock.
#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QProcess>
#include <QStringList>
#include <functional>
#include <memory>
#include <string>

namespace CorvelTest {

struct OutputLine {
  QByteArray text;
  QJsonObject json;  // empty unless the line is a JSON object
  qint64 atMs;       // TestClockMs() when it was read
};

class ToolProcess {
 public:
  explicit ToolProcess(const QStringList& args);
  ~ToolProcess();  // kills the child if it still runs

  void Write(const QByteArray& bytes);
  void CloseInput();
  void Signal(int signalNumber);

  // Handles events until match holds for a line (or time runs out).
  bool WaitLine(const std::function<bool(const OutputLine&)>& match, int timeoutMs);
  bool WaitEvent(const QString& event, const QString& key, const QString& value, int timeoutMs);
  bool WaitFinished(int timeoutMs);

  QList<OutputLine> Lines() const { return lines; }
  QList<OutputLine> ErrorLines() const { return errorLines; }
  QList<QJsonObject> Events(const QString& event) const;
  QList<OutputLine> EventLines(const QString& event) const;
  const OutputLine* FindEvent(const QString& event, const QString& key, const QString& value) const;
  QByteArray Stdout() const;
  QByteArray Stderr() const { return err; }
  int ExitCode() const;  // -1 while running or after a crash
  qint64 Pid() const { return pid; }

 private:
  void ReadOutput();
  void ReadErrors();

  std::unique_ptr<QProcess> process;
  QByteArray buffer, errBuffer, err;
  QList<OutputLine> lines, errorLines;
  qint64 pid = 0;
};

// The bound for what a child should do within milliseconds.
constexpr int longWaitMs = 15000;

// For the messages of failed expectations.
inline std::string S(const QByteArray& bytes) { return bytes.toStdString(); }
inline std::string S(const QString& text) { return text.toStdString(); }

// A member that prints every event as JSON; started and seen joining itself.
std::unique_ptr<ToolProcess> Listener(const QString& context, const QString& name,
                                      const QStringList& more = {});

// Runs corvel to its end with input on stdin (closed afterwards).
struct RunResult {
  int exitCode;
  QByteArray out, err;
  QList<QJsonObject> events;
};
RunResult RunTool(const QStringList& args, const QByteArray& input = QByteArray(),
                  int timeoutMs = 20000);

// Another program (groff, a shell, cmake) run to its end; exitCode is -1
// when it did not end normally in time.
struct ProgramRun {
  int exitCode;
  QByteArray out, err;
};
ProgramRun RunProgram(const QString& program, const QStringList& args, int timeoutMs = 120000);

}  // namespace CorvelTest
