#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QStringList>

#include "AsyncWait.h"
#include "Commands.h"
#include "Member.h"

namespace CorvelTool {

using Kestro::Corvel::ErrorCode;
using Kestro::Corvel::MessageId;

namespace {

// A message to everyone brings one result per member the server knew. The
// sender expects as many as its own list names; should one of them leave
// meanwhile, a quiet spell after the last result ends the wait.
constexpr qint64 quietMs = 200;

class SendRun {
 public:
  SendRun(const Options& options, const QByteArray& what)
      : options(options),
        what(what),
        output(options.json, options.command),
        member(options, output) {
    member.ShowResults();
    QObject::connect(
        &member.Context(), &Kestro::Corvel::Context::GotResult,
        [this](MessageId msgId, ErrorCode code, const QString&) { Count(msgId, code); });
    clock.start();
  }

  void Start() {
    WaitAsync(
        QCoreApplication::instance(), [this] { return member.Context().HasMember(member.name); },
        Remaining(), [this](bool ok) { ok ? SayIt() : TimedOut("joining the context"); });
  }

 private:
  void SayIt() {
    if (Alone()) {
      output.Fail("no other member in context " + options.context);
      return FinishLoop(ExitFailed);
    }
    expected = options.to.isEmpty() ? member.Context().Members().size() : 1;
    id = member.Say(options.to, what);
    WaitAsync(
        QCoreApplication::instance(), [this] { return AllAnswered(); }, Remaining(),
        [this](bool ok) { ok ? Report() : TimedOut("the results"); });
  }

  // A message to everyone would come back only to its sender.
  bool Alone() {
    return options.to.isEmpty() && !options.allowSelf &&
           member.Context().Members() == QStringList{member.name};
  }

  void Count(MessageId msgId, ErrorCode code) {
    if (msgId != id) return;
    ++results;
    lastResultAt = clock.elapsed();
    if (code != Kestro::Corvel::Ok) failures << CodeName(code);
  }

  bool AllAnswered() {
    if (results == 0 || !member.Context().WaitForAllMessagesSent(0)) return false;
    return results >= expected || clock.elapsed() - lastResultAt >= quietMs;
  }

  void Report() {
    if (failures.isEmpty()) return FinishLoop(ExitOk);
    failures.removeDuplicates();
    output.Fail("delivery failed: " + failures.join(", "));
    FinishLoop(ExitFailed);
  }

  void TimedOut(const char* what) {
    const QString detail = options.waitForRecipient && !options.to.isEmpty() && id != 0
                               ? " (is " + options.to + " a member?)"
                               : QString();
    output.Fail("timed out after " + QString::number(TimeoutOf(options)) + " ms waiting for " +
                what + detail);
    FinishLoop(ExitTimedOut);
  }

  int Remaining() const {
    return static_cast<int>(qMax<qint64>(0, TimeoutOf(options) - clock.elapsed()));
  }

  const Options& options;
  const QByteArray what;
  const Output output;
  Member member;
  QElapsedTimer clock;
  MessageId id = 0;
  int expected = 1;
  int results = 0;
  qint64 lastResultAt = 0;
  QStringList failures;
};

QByteArray ReadStdin() {
  QFile in;
  if (!in.open(stdin, QIODevice::ReadOnly)) return QByteArray();
  return in.readAll();
}

}  // namespace

int RunSend(const Options& options, Interrupts& interrupts) {
  // Read before joining, so that a slow producer does not hold a member open.
  const QByteArray what = options.textFromStdin ? ReadStdin() : options.text;
  SendRun run(options, what);
  run.Start();
  return RunLoop(interrupts);
}

}  // namespace CorvelTool
