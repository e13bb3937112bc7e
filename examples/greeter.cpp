// A minimal host program: joins a context, greets every member that joins,
// prints what it receives, and leaves after a while.
//
//   corvel-example-greeter [CONTEXT [NAME [SECONDS]]]
//
// Run two of them with different names to see them meet.
#include <Corvel.h>

#include <QCoreApplication>
#include <QTimer>
#include <cstdio>
#include <memory>

using namespace Kestro::Corvel;

// Listeners are one way to hear events; the Context's signals are the other.
class Printer : public Listener {
 public:
  void OnMessage(const QString& from, const QByteArray& what) override {
    std::printf("%s says: %s\n", qPrintable(from), what.constData());
    std::fflush(stdout);
  }
  void OnResult(MessageId msgId, ErrorCode errorCode, const QString&) override {
    std::printf("message %lld: %s\n", msgId, errorCode == Ok ? "delivered" : "not delivered");
    std::fflush(stdout);
  }
};

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  const QStringList args = app.arguments();
  const QString contextName = args.value(1, "greeter-example");
  const QString clientName =
      args.value(2, QString("greeter-%1").arg(QCoreApplication::applicationPid()));
  const int seconds = args.value(3, "10").toInt();

  auto printer = std::make_shared<Printer>();
  Context context(contextName, clientName, printer);

  QObject::connect(&context, &Context::MemberJoined, [&](const QString& who) {
    if (who == clientName) return;
    context.Say(who, "hello, " + who.toUtf8() + ", I am " + clientName.toUtf8());
  });
  QObject::connect(&context, &Context::MemberQuit,
                   [](const QString& who) { std::printf("%s left\n", qPrintable(who)); });

  QTimer::singleShot(seconds * 1000, &app, &QCoreApplication::quit);
  return app.exec();
}
