/*
 * Puts a Corvel Context behind the benchmark's Transport. The factory builds the transport, which
 * joins the context under its endpoint's name and connects the signals, and hands it out only once
 * WaitMembers has seen the members it waits for. After that Say carries messages out, while the
 * signals feed Deliver and the two result counters that the driver polls.
 */
#include "CorvelSystem.h"

#include <Corvel.h>

#include <QStringList>

namespace CorvelBench {
namespace {

using Kestro::Corvel::Context;
using Kestro::Corvel::ErrorCode;
using Kestro::Corvel::MessageId;

QString MemberName(int id) { return QStringLiteral("e%1").arg(id); }

class CorvelTransport : public Transport {
 public:
  CorvelTransport(const Plan& plan, int memberCount)
      : context(QString::fromStdString(plan.address), MemberName(plan.id), nullptr,
                plan.id == 1 ? 0 : Context::NoServer) {
    for (int i = 0; i < memberCount; ++i) names << MemberName(i);
    QObject::connect(&context, &Context::GotMessage,
                     [this](const QString&, const QByteArray& what) { Deliver(what); });
    QObject::connect(&context, &Context::GotResult,
                     [this](MessageId, ErrorCode code, const QString&) {
                       // Every code but Ok counts as a failure, and one failure ends the driver's
                       // wait.
                       ++(code == Kestro::Corvel::Ok ? acks : failures);
                     });
  }

  // The driver waits for everyone; a receiver for itself, so that it is
  // registered before the driver starts.
  bool WaitMembers(const Plan& plan) {
    if (plan.id != 0) return context.WaitMember(MemberName(plan.id), plan.deadlineMs);
    for (const QString& name : names)
      if (!context.WaitMember(name, plan.deadlineMs)) return false;
    return true;
  }

  void Send(int to, const QByteArray& message) override {
    // Names within the run are built once; another id gets its name on the spot.
    context.Say(to < names.size() ? names[to] : MemberName(to), message);
  }
  void Broadcast(const QByteArray& message) override { context.Say(message); }
  void Pump(int maxWaitMs) override { pump.Run(maxWaitMs); }
  int64_t Acks() const override { return acks; }
  int64_t Failures() const override { return failures; }
  bool BroadcastReachesSender() const override { return true; }

 private:
  Context context;
  QStringList names;
  QtPump pump;
  int64_t acks = 0, failures = 0;
};

}  // namespace

std::unique_ptr<Transport> MakeCorvelTransport(const Plan& plan) {
  // The driver and the receivers.
  const int working =
      plan.pattern == "broadcast" ? plan.members : 1 + WorkingReceivers(plan.pattern);
  // A broadcast plan with 8 members and 2 idle ones gives 10 names, e0 to e9; the 8 include the
  // driver.
  const int memberCount = working + plan.idle;
  auto transport = std::make_unique<CorvelTransport>(plan, memberCount);
  if (!transport->WaitMembers(plan)) return nullptr;
  return transport;
}

}  // namespace CorvelBench
