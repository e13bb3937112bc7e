#include "Member.h"

#include <unistd.h>

namespace CorvelTool {

using Kestro::Corvel::Context;
using Kestro::Corvel::ErrorCode;
using Kestro::Corvel::MessageId;

QString ClientName(const QString& given) {
  if (!given.isEmpty()) return given;
  return QStringLiteral("corvel-") + QString::number(::getpid());
}

int TimeoutOf(const Options& options) {
  return options.timeoutMs >= 0 ? options.timeoutMs : Context::defaultWaitTimeout;
}

namespace {

int FlagsOf(const Options& options) {
  return (options.noServer ? Context::NoServer : 0) |
         (options.waitForRecipient ? Context::WaitForRecipient : 0);
}

}  // namespace

Member::Member(const Options& options, const Output& output)
    : name(ClientName(options.name)),
      output(output),
      ctx(std::make_unique<Context>(options.context, name, nullptr, FlagsOf(options))) {}

void Member::ShowEvents() {
  const Output* out = &output;
  QObject::connect(ctx.get(), &Context::MemberJoined,
                   [out](const QString& who) { out->Line(out->format.Joined(who)); });
  QObject::connect(ctx.get(), &Context::MemberQuit,
                   [out](const QString& who) { out->Line(out->format.Quit(who)); });
  QObject::connect(ctx.get(), &Context::GotMessage,
                   [out](const QString& from, const QByteArray& what) {
                     out->Line(out->format.Message(from, what));
                   });
  ShowResults();
}

void Member::ShowResults() {
  const Output* out = &output;
  QObject::connect(ctx.get(), &Context::GotResult,
                   [out](MessageId id, ErrorCode code, const QString& description) {
                     out->Line(out->format.Result(id, code, description));
                   });
}

MessageId Member::Say(const QString& recipient, const QByteArray& what) {
  const MessageId id = ctx->Say(recipient, what);
  output.Line(output.format.Said(id, recipient));
  return id;
}

void Member::ShowMembers() const { output.Line(output.format.Members(ctx->Members(), name)); }

}  // namespace CorvelTool
