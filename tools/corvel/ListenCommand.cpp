#include <QCoreApplication>
#include <QTimer>

#include "Commands.h"
#include "Member.h"

namespace CorvelTool {

namespace {

// Ends the run once --count messages were printed, and prints nothing after
// them, so that a script reading N messages gets exactly those.
class MessageCount {
 public:
  MessageCount(Member& member, int count) : context(&member.Context()), count(count) {
    if (count == 0) return;
    QObject::connect(context, &Kestro::Corvel::Context::GotMessage, [this] { Seen(); });
  }

  int seen = 0;

 private:
  void Seen() {
    if (++seen < count) return;
    QObject::disconnect(context, nullptr, nullptr, nullptr);
    FinishLoop(ExitOk);
  }

  Kestro::Corvel::Context* const context;
  const int count;
};

}  // namespace

// Without --count or --timeout it runs until interrupted. --timeout ends a
// plain listen normally; with --count it is a time-out.
int RunListen(const Options& options, Interrupts& interrupts) {
  const Output output(options.json, options.command);
  Member member(options, output);
  member.ShowEvents();
  MessageCount messages(member, options.count);
  if (options.timeoutMs >= 0) {
    QTimer::singleShot(options.timeoutMs, QCoreApplication::instance(), [&] {
      if (options.count == 0) return FinishLoop(ExitOk);
      output.Fail("timed out after " + QString::number(options.timeoutMs) + " ms with " +
                  QString::number(messages.seen) + " of " + QString::number(options.count) +
                  " messages");
      FinishLoop(ExitTimedOut);
    });
  }
  return RunLoop(interrupts);
}

}  // namespace CorvelTool
