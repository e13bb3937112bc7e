#include <QCoreApplication>
#include <QTimer>

#include "Commands.h"
#include "Member.h"

namespace CorvelTool {

namespace {

// Ends the run once count messages were printed; nothing printed after them,
// so that a script reading the first N lines gets exactly those.
void StopAfter(Member& member, int count) {
  auto* context = &member.Context();
  auto seen = std::make_shared<int>(0);
  QObject::connect(context, &Kestro::Corvel::Context::GotMessage, [context, seen, count] {
    if (++*seen < count) return;
    QObject::disconnect(context, nullptr, nullptr, nullptr);
    FinishLoop(ExitOk);
  });
}

}  // namespace

// Without --count or --timeout it runs until interrupted. --timeout ends a
// plain listen normally; with --count it is a time-out.
int RunListen(const Options& options, Interrupts& interrupts) {
  const Output output(options.json, options.command);
  Member member(options, output);
  member.ShowEvents();
  if (options.count > 0) StopAfter(member, options.count);
  if (options.timeoutMs >= 0) {
    const int status = options.count > 0 ? ExitTimedOut : ExitOk;
    QTimer::singleShot(options.timeoutMs, QCoreApplication::instance(), [&output, options, status] {
      if (status != ExitOk) {
        output.Fail("timed out after " + QString::number(options.timeoutMs) + " ms waiting for " +
                    QString::number(options.count) + " messages");
      }
      FinishLoop(status);
    });
  }
  return RunLoop(interrupts);
}

}  // namespace CorvelTool
