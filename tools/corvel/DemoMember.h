// One member of the demo: a `corvel chat NAME --json --verbose` child process,
// with its JSON events and its log lines recorded as they arrive.
#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QProcess>
#include <QString>
#include <functional>

namespace CorvelTool {

class DemoMember {
 public:
  // env: the child's environment. Log lines go to showLog too when it is set.
  DemoMember(const QString& name, const QProcessEnvironment& env,
             const std::function<void(const QByteArray&)>& showLog);
  ~DemoMember();  // kills a child that still runs

  bool Start(const QString& context);
  void Send(const QByteArray& commandLine);
  // Sends quit; from then on the child is expected to end.
  void Quit();
  void Kill();

  bool Running() const { return process.state() != QProcess::NotRunning; }
  bool ExitedCleanly() const;
  // Started and not yet asked to end.
  bool ShouldRun() const { return shouldRun; }

  // Events with this "event" and, when key is set, this value under key.
  QList<QJsonObject> Events(const QString& event, const QString& key = QString(),
                            const QString& value = QString()) const;
  bool Has(const QString& event, const QString& key, const QString& value) const;
  int LogCount(const QByteArray& prefix) const;

  const QString name;

 private:
  void ReadOutput();
  void ReadLogs();

  QProcess process;
  QByteArray outBuffer, errBuffer;
  QList<QJsonObject> events;
  QList<QByteArray> logs;  // texts after glog's "] "
  std::function<void(const QByteArray&)> showLog;
  bool shouldRun = false;
};

}  // namespace CorvelTool
