/*
 * Starts the binary named by CORVEL_BINARY and turns its two output pipes into lists of
 * time-stamped lines. QProcess signals drive ReadOutput and ReadErrors while a Wait call handles
 * events, and the query methods look only at what has been gathered by then, so a test waits first
 * and reads afterwards. Listener and RunTool build on the class, one for a member that keeps
 * running and one for a run to its end. RunProgram uses a plain QProcess instead, as it needs no
 * lines.
 */
#include "ToolProcess.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <QElapsedTimer>
#include <QJsonDocument>

#include "TestClock.h"
#include "TestSupport.h"

namespace CorvelTest {

ToolProcess::ToolProcess(const QStringList& args) : process(std::make_unique<OwnGroupProcess>()) {
  QObject::connect(process.get(), &QProcess::readyReadStandardOutput, [this] { ReadOutput(); });
  QObject::connect(process.get(), &QProcess::readyReadStandardError, [this] { ReadErrors(); });
  process->start(QStringLiteral(CORVEL_BINARY), args);
  // The pid is kept because QProcess reports 0 once the child has ended. It stays 0 when the start
  // fails, and Signal then does nothing; kill with pid 0 would hit the test's own process group.
  if (process->waitForStarted(10000)) pid = process->processId();
}

ToolProcess::~ToolProcess() {
  if (process->state() != QProcess::NotRunning) {
    process->kill();
    process->waitForFinished(10000);
  }
}

void ToolProcess::Write(const QByteArray& bytes) {
  process->write(bytes);
  process->waitForBytesWritten(1000);
}

void ToolProcess::CloseInput() { process->closeWriteChannel(); }

void ToolProcess::Signal(int signalNumber) {
  if (pid > 0) ::kill(static_cast<pid_t>(pid), signalNumber);
}

void ToolProcess::ReadOutput() {
  buffer += process->readAllStandardOutput();
  for (const QByteArray& text : TakeLines(buffer)) {
    OutputLine line{text, QJsonObject(), TestClockMs()};
    const QJsonDocument doc = QJsonDocument::fromJson(line.text);
    // A line that is not a JSON object is kept too, with json left empty.
    if (doc.isObject()) line.json = doc.object();
    lines << line;
  }
}

void ToolProcess::ReadErrors() {
  const QByteArray bytes = process->readAllStandardError();
  // err keeps the whole stream for Stderr(), while errBuffer holds only what has not yet been
  // split into lines.
  err += bytes;
  errBuffer += bytes;
  for (const QByteArray& text : TakeLines(errBuffer))
    errorLines << OutputLine{text, QJsonObject(), TestClockMs()};
}

bool ToolProcess::WaitLine(const std::function<bool(const OutputLine&)>& match, int timeoutMs) {
  return CorvelTest::WaitUntil(
      [&] {
        // The scan starts at the first line each time, so a line that came before the call counts
        // as well.
        for (const OutputLine& line : lines) {
          if (match(line)) return true;
        }
        return false;
      },
      timeoutMs);
}

bool ToolProcess::WaitEvent(const QString& event, const QString& key, const QString& value,
                            int timeoutMs) {
  return CorvelTest::WaitUntil([&] { return FindEvent(event, key, value) != nullptr; }, timeoutMs);
}

bool ToolProcess::WaitFinished(int timeoutMs) {
  const bool done =
      CorvelTest::WaitUntil([this] { return process->state() == QProcess::NotRunning; }, timeoutMs);
  // Picks up output that QProcess still holds after the child's end.
  ReadOutput();
  ReadErrors();
  return done;
}

QList<QJsonObject> ToolProcess::Events(const QString& event) const {
  QList<QJsonObject> found;
  for (const OutputLine& line : lines) {
    if (line.json["event"].toString() == event) found << line.json;
  }
  return found;
}

QList<OutputLine> ToolProcess::EventLines(const QString& event) const {
  QList<OutputLine> found;
  for (const OutputLine& line : lines) {
    if (line.json["event"].toString() == event) found << line;
  }
  return found;
}

const OutputLine* ToolProcess::FindEvent(const QString& event, const QString& key,
                                         const QString& value) const {
  for (const OutputLine& line : lines) {
    // The value is compared as text, so an id of 7 matches "7". A missing key reads as an empty
    // string. The pointer returned is good only until lines grows.
    if (line.json["event"].toString() == event && line.json[key].toVariant().toString() == value)
      return &line;
  }
  return nullptr;
}

QByteArray ToolProcess::Stdout() const {
  QByteArray all;
  for (const OutputLine& line : lines) all += line.text + '\n';
  // An unfinished last line is added without a newline.
  return all + buffer;
}

int ToolProcess::ExitCode() const {
  if (process->state() != QProcess::NotRunning || process->exitStatus() != QProcess::NormalExit)
    return -1;
  return process->exitCode();
}

std::unique_ptr<ToolProcess> Listener(const QString& context, const QString& name,
                                      const QStringList& more) {
  auto listener =
      std::make_unique<ToolProcess>(QStringList{"listen", context, "--as", name, "--json"} + more);
  EXPECT_TRUE(listener->WaitEvent("joined", "who", name, longWaitMs)) << S(listener->Stderr());
  return listener;
}

RunResult RunTool(const QStringList& args, const QByteArray& input, int timeoutMs) {
  ToolProcess tool(args);
  if (!input.isEmpty()) tool.Write(input);
  tool.CloseInput();
  tool.WaitFinished(timeoutMs);
  QList<QJsonObject> events;
  for (const OutputLine& line : tool.Lines()) {
    // Plain text lines have an empty json and are left out of the events.
    if (!line.json.isEmpty()) events << line.json;
  }
  return {tool.ExitCode(), tool.Stdout(), tool.Stderr(), events};
}

ProgramRun RunProgram(const QString& program, const QStringList& args, int timeoutMs) {
  QProcess process;
  process.start(program, args);
  const bool done = process.waitForFinished(timeoutMs);
  // A program that failed to start also gives -1, since waitForFinished is then false.
  return {done && process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1,
          process.readAllStandardOutput(), process.readAllStandardError()};
}

}  // namespace CorvelTest
