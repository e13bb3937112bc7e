/*
 * Puts a D-Bus connection behind the benchmark's Transport, and can turn the process into the bus
 * daemon itself. A transport connects to the plan's address, subscribes to its signals and claims
 * its name; the factory returns null if a step fails. Send and Broadcast then emit signals that
 * the receiving endpoint objects pass to Deliver, while Call blocks for the reply of Echo.
 */
#include "DBusSystem.h"

#include <unistd.h>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDir>
#include <QFile>
#include <cstdio>

#include "DBusEndpoint.h"

namespace CorvelBench {
namespace {

// RunDBusDaemon puts the temporary directory in for %1. The byte limits leave room for a burst of
// large messages queued in the daemon.
const char* const busConfig =
    R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <keep_umask/>
  <listen>unix:tmpdir=%1</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
  <limit name="max_incoming_bytes">1000000000</limit>
  <limit name="max_outgoing_bytes">1000000000</limit>
  <limit name="max_message_size">1000000000</limit>
  <limit name="max_completed_connections">100000</limit>
  <limit name="max_connections_per_user">100000</limit>
  <limit name="max_match_rules_per_connection">50000</limit>
  <limit name="max_replies_per_connection">50000</limit>
</busconfig>
)";

const char* const iface = "org.corvelbench.Bench";
const char* const path = "/bench";

QString ServiceName(int id) { return QStringLiteral("org.corvelbench.e%1").arg(id); }

class DBusTransport : public Transport {
 public:
  // The process keeps the connection under the name bench, by which the destructor closes it; a
  // second transport here would share it.
  DBusTransport(const QString& address, int id)
      : bus(QDBusConnection::connectToBus(address, QStringLiteral("bench"))), id(id) {}
  ~DBusTransport() override { QDBusConnection::disconnectFromBus(QStringLiteral("bench")); }

  bool Register(bool receiveBroadcasts, int deadlineMs) {
    timeoutMs = deadlineMs;
    if (!bus.isConnected()) return false;
    QObject::connect(&endpoint, &DBusEndpoint::Arrived,
                     [this](const QByteArray& m) { Deliver(m); });
    bool ok = bus.registerObject(path, &endpoint, QDBusConnection::ExportScriptableSlots) &&
              bus.connect(QString(), path, iface, "Msg", &endpoint, SLOT(OnSignal(QByteArray)));
    if (receiveBroadcasts)
      ok = ok && bus.connect(QString(), path, iface, "Cast", &endpoint, SLOT(OnSignal(QByteArray)));
    // Named last: once the name is visible, the match rules above are in place.
    return ok && bus.registerService(ServiceName(id));
  }

  void Send(int to, const QByteArray& message) override {
    QDBusMessage signal = QDBusMessage::createTargetedSignal(ServiceName(to), path, iface, "Msg");
    signal << message;
    bus.send(signal);
  }

  void Broadcast(const QByteArray& message) override {
    QDBusMessage signal = QDBusMessage::createSignal(path, iface, "Cast");
    signal << message;
    bus.send(signal);
  }

  void Pump(int maxWaitMs) override { pump.Run(maxWaitMs); }
  bool HasCall() const override { return true; }

  bool Call(int to, const QByteArray& message) override {
    QDBusMessage call = QDBusMessage::createMethodCall(ServiceName(to), path, iface, "Echo");
    call << message;
    // Block waits without an event loop. An error, a timeout included, comes back as a message of
    // another type and so gives false; of a good reply just the size is compared.
    QDBusMessage reply = bus.call(call, QDBus::Block, timeoutMs);
    return reply.type() == QDBusMessage::ReplyMessage &&
           reply.arguments().value(0).toByteArray().size() == message.size();
  }

 private:
  QDBusConnection bus;
  int id, timeoutMs = 30000;
  DBusEndpoint endpoint;
  QtPump pump;
};

}  // namespace

int RunDBusDaemon(const Plan&) {
  QString dir = QDir::tempPath();
  QString configPath = dir + "/bench-bus.conf";
  QFile config(configPath);
  if (!config.open(QIODevice::WriteOnly)) return 1;
  config.write(QString::fromUtf8(busConfig).arg(dir).toUtf8());
  // Closed before the exec, which runs no destructors: bytes still in the buffer would be lost.
  config.close();
  QByteArray arg = "--config-file=" + configPath.toUtf8();
  // On success this does not return: the daemon takes over the process with its id and standard
  // output, and --nofork keeps it there. The code below runs when the exec failed.
  execlp("dbus-daemon", "dbus-daemon", arg.constData(), "--print-address", "--nofork",
         static_cast<char*>(nullptr));
  std::perror("dbus-daemon");
  return 1;
}

std::unique_ptr<Transport> MakeDBusTransport(const Plan& plan) {
  auto transport = std::make_unique<DBusTransport>(QString::fromStdString(plan.address), plan.id);
  // Endpoint 0 leaves out the Cast signal, so the driver's broadcasts do not come back to it.
  if (!transport->Register(plan.id != 0, plan.deadlineMs)) return nullptr;
  return transport;
}

}  // namespace CorvelBench
