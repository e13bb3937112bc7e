// Two members of one context play ping and pong:
//   corvel-consumer CONTEXT ping     waits for "pong", sends "ping", waits for the answer
//   corvel-consumer CONTEXT pong     answers the ping with "pong"
// Each exits 0 once its message has the result Ok and it heard the other;
// ping leaves last, after pong has quit, so that no result is cut short.
#include <Corvel.h>
#include <CorvelVersion.h>

#include <QCoreApplication>
#include <QTimer>
#include <cstdio>

using namespace Kestro::Corvel;

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  const QStringList args = app.arguments();
  if (args.size() != 3 || (args[2] != "ping" && args[2] != "pong")) {
    std::fprintf(stderr, "usage: corvel-consumer CONTEXT ping|pong\n");
    return 2;
  }
  const QString self = args[2];
  const QString peer = self == "ping" ? "pong" : "ping";
  std::printf("%s: Corvel %s\n", qPrintable(self), CORVEL_VERSION_STRING);

  Context ctx(args[1], self);
  bool heard = false, delivered = false, peerLeft = false;
  const auto finishWhenDone = [&] {
    if (heard && delivered && (self == "pong" || peerLeft)) app.exit(0);
  };
  QObject::connect(&ctx, &Context::GotMessage, [&](const QString& from, const QByteArray& what) {
    std::printf("%s: got \"%s\" from %s\n", qPrintable(self), what.constData(), qPrintable(from));
    heard = from == peer;
    if (self == "pong" && heard) ctx.Say(peer, "pong");
    finishWhenDone();
  });
  QObject::connect(&ctx, &Context::GotResult, [&](MessageId, ErrorCode code, const QString&) {
    delivered = code == Ok;
    finishWhenDone();
  });
  QObject::connect(&ctx, &Context::MemberJoined, [&](const QString& who) {
    if (self == "ping" && who == peer) ctx.Say(peer, "ping");
  });
  QObject::connect(&ctx, &Context::MemberQuit, [&](const QString& who) {
    peerLeft = peerLeft || who == peer;
    finishWhenDone();
  });
  QTimer::singleShot(20000, &app, [&] {
    std::fprintf(stderr, "%s: timed out\n", qPrintable(self));
    app.exit(1);
  });
  return app.exec();
}
