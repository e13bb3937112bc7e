// A Qt program that takes the library's log lines through its own message
// handler. It prints every message its handler gets as one line,
//   CATEGORY|TYPE|THREAD|FILE|TEXT   (THREAD: main or other; \n as "\n")
// after it has seen one line of each severity: INFO from a member that
// comes up, ERROR from a second Context with the same names, WARNING from a
// NoServer member that finds no server.
//   corvel_qt_log_check plain|route CONTEXT
#include <Corvel.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QLoggingCategory>
#include <QThread>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>

using namespace Kestro::Corvel;

namespace {

std::mutex printing;
std::atomic<bool> sawWarning{false};
QThread* mainThread = nullptr;

const char* TypeName(QtMsgType type) {
  switch (type) {
    case QtDebugMsg:
      return "debug";
    case QtInfoMsg:
      return "info";
    case QtWarningMsg:
      return "warning";
    case QtCriticalMsg:
      return "critical";
    case QtFatalMsg:
      break;
  }
  return "fatal";
}

void Handler(QtMsgType type, const QMessageLogContext& context, const QString& text) {
  const std::lock_guard<std::mutex> lock(printing);
  const char* category = context.category ? context.category : "";
  if (type == QtWarningMsg && std::strcmp(category, "kestro.corvel") == 0) sawWarning = true;
  QString oneLine = text;
  oneLine.replace(QLatin1Char('\n'), QLatin1String("\\n"));
  std::printf("%s|%s|%s|%s|%s\n", category, TypeName(type),
              QThread::currentThread() == mainThread ? "main" : "other",
              context.file ? context.file : "", qPrintable(oneLine));
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const bool route = std::strcmp(argv[1], "route") == 0;
  const QString name = QString::fromUtf8(argv[2]);
  if (route) RouteLogToQt();
  qInstallMessageHandler(Handler);
  QCoreApplication app(argc, argv);
  mainThread = QThread::currentThread();
  qInfo("the handler is installed");

  Context member(name, "qt-log");
  member.Say("qt-log", "hello");
  // Once the result is in, the member's "is ready" line has been logged.
  if (!member.WaitForAllMessagesSent(10000)) return 1;
  Context twin(name, "qt-log");
  if (!route || !QLoggingCategory("kestro.corvel").isWarningEnabled()) return 0;
  Context stranded(name + "-none", "stranded", nullptr, Context::NoServer);
  QElapsedTimer waited;
  waited.start();
  while (!sawWarning && waited.elapsed() < 10000) QCoreApplication::processEvents();
  return sawWarning ? 0 : 1;
}
