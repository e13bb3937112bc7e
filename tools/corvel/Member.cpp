/*
 * Ties one library context to the tool's output: signals from the context become printed lines.
 * The constructor creates the context and makes giving up end the run; the caller then connects
 * either ShowEvents or just ShowResults. Say and the result handler share the oversized table,
 * which carries a reason from the sending of a message to its result.
 */
#include "Member.h"

#include <unistd.h>

#include "Commands.h"

namespace CorvelTool {

using CorvelContext = Kestro::Corvel::Context;
using Kestro::Corvel::ErrorCode;
using Kestro::Corvel::MessageId;

QString ClientName(const QString& given) {
  if (!given.isEmpty()) return given;
  return QStringLiteral("corvel-") + QString::number(::getpid());
}

// A negative timeoutMs stands for no choice and gives the library's default; 0 is kept as a real
// limit.
int TimeoutOf(const Options& options) {
  return options.timeoutMs >= 0 ? options.timeoutMs : CorvelContext::defaultWaitTimeout;
}

namespace {

int FlagsOf(const Options& options) {
  return (options.noServer ? CorvelContext::NoServer : 0) |
         (options.waitForRecipient ? CorvelContext::WaitForRecipient : 0);
}

}  // namespace

// The Output is held by reference, here and in the handlers, so it must outlive the member. The
// context gets the name already resolved by ClientName, as name is declared, and so initialized,
// before ctx.
Member::Member(const Options& options, const Output& output)
    : name(ClientName(options.name)),
      output(output),
      ctx(std::make_unique<CorvelContext>(options.context, name, nullptr, FlagsOf(options))) {
  // A member that will never connect ends the run, whatever the subcommand.
  const Output* out = &output;
  QObject::connect(ctx.get(), &CorvelContext::GaveUp, [out](const QString& reason) {
    out->Fail(reason);
    FinishLoop(ExitFailed);
  });
}

void Member::ShowEvents() {
  const Output* out = &output;
  QObject::connect(ctx.get(), &CorvelContext::MemberJoined,
                   [out](const QString& who) { out->Line(out->format.Joined(who)); });
  QObject::connect(ctx.get(), &CorvelContext::MemberQuit,
                   [out](const QString& who) { out->Line(out->format.Quit(who)); });
  QObject::connect(ctx.get(), &CorvelContext::GotMessage,
                   [out](const QString& from, const QByteArray& what) {
                     out->Line(out->format.Message(from, what));
                   });
  // Results are included here, so calling ShowResults as well would print each one twice.
  ShowResults();
}

// The library logs why it refused an oversized message; the result alone
// would not say, so the reason is added here.
void Member::ShowResults() {
  QObject::connect(ctx.get(), &CorvelContext::GotResult,
                   [this](MessageId id, ErrorCode code, const QString& description) {
                     const bool unexplained =
                         code == Kestro::Corvel::NotSent && description.isEmpty();
                     // For an id that was never stored, value() gives an empty string and the
                     // result is shown without a reason.
                     const QString shown = unexplained ? oversized.value(id) : description;
                     output.Line(output.format.Result(id, code, shown));
                   });
}

MessageId Member::Say(const QString& recipient, const QByteArray& what) {
  const MessageId id = ctx->Say(recipient, what);
  // The size is in bytes, not characters. A reason is filed under the id just returned, where the
  // result handler looks it up.
  const QString reason = OversizeReason(what.size());
  if (!reason.isEmpty()) oversized.insert(id, reason);
  output.Line(output.format.Said(id, recipient));
  return id;
}

void Member::ShowMembers() const { output.Line(output.format.Members(ctx->Members(), name)); }

}  // namespace CorvelTool
