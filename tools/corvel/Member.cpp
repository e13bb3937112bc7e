#include "Member.h"

#include <unistd.h>

namespace CorvelTool {

using Kestro::Corvel::ErrorCode;
using Kestro::Corvel::MessageId;

QString ClientName(const QString& given) {
  if (!given.isEmpty()) return given;
  return QStringLiteral("corvel-") + QString::number(::getpid());
}

int TimeoutOf(const Options& options) {
  return options.timeoutMs >= 0 ? options.timeoutMs : Kestro::Corvel::Context::defaultWaitTimeout;
}

namespace {

int FlagsOf(const Options& options) {
  return (options.noServer ? Kestro::Corvel::Context::NoServer : 0) |
         (options.waitForRecipient ? Kestro::Corvel::Context::WaitForRecipient : 0);
}

}  // namespace

Member::Member(const Options& options, const Output& output)
    : name(ClientName(options.name)),
      output(output),
      ctx(std::make_unique<Kestro::Corvel::Context>(options.context, name, nullptr,
                                                    FlagsOf(options))) {}

void Member::ShowEvents() {
  const Output* out = &output;
  QObject::connect(ctx.get(), &Kestro::Corvel::Context::MemberJoined,
                   [out](const QString& who) { out->Line(out->format.Joined(who)); });
  QObject::connect(ctx.get(), &Kestro::Corvel::Context::MemberQuit,
                   [out](const QString& who) { out->Line(out->format.Quit(who)); });
  QObject::connect(ctx.get(), &Kestro::Corvel::Context::GotMessage,
                   [out](const QString& from, const QByteArray& what) {
                     out->Line(out->format.Message(from, what));
                   });
  ShowResults();
}

// The library logs why it refused an oversized message; the result alone
// would not say, so the reason is added here.
void Member::ShowResults() {
  QObject::connect(ctx.get(), &Kestro::Corvel::Context::GotResult,
                   [this](MessageId id, ErrorCode code, const QString& description) {
                     const bool tooLarge = code == Kestro::Corvel::NotSent && description.isEmpty();
                     const QString shown = tooLarge ? oversized.value(id) : description;
                     output.Line(output.format.Result(id, code, shown));
                   });
}

MessageId Member::Say(const QString& recipient, const QByteArray& what) {
  const MessageId id = ctx->Say(recipient, what);
  const QString reason = OversizeReason(what.size());
  if (!reason.isEmpty()) oversized.insert(id, reason);
  output.Line(output.format.Said(id, recipient));
  return id;
}

void Member::ShowMembers() const { output.Line(output.format.Members(ctx->Members(), name)); }

}  // namespace CorvelTool
