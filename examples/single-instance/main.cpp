// A single-instance program without a GUI: the first start stays and prints
// the arguments of every later start; a later start hands its arguments to
// the first as one message and exits 0 once the first has taken it (the
// result Ok).
//
//   corvel-example-single-instance [ARG...]
#include <Corvel.h>

#include <QCoreApplication>
#include <QStringList>
#include <cstdio>
#include <memory>

using namespace Kestro::Corvel;

namespace {

const QString contextName = "corvel-single-instance-example";
// The name the first instance takes once it knows it is the first.
const QString primaryName = "primary";
const QString startPrefix = "start-";
const qint64 waitTimeout = 10000;

// Arguments travel as UTF-8 strings separated by NUL bytes.
QByteArray Pack(const QStringList& args) { return args.join(QChar(0)).toUtf8(); }
QStringList Unpack(const QByteArray& bytes) {
  QStringList args;
  if (bytes.isEmpty()) return args;
  for (const QByteArray& arg : bytes.split('\0')) args << QString::fromUtf8(arg);
  return args;
}

// Starts that meet before any has become the primary agree on the one whose
// name sorts first; every one of them sees the same members.
bool ShouldBecomePrimary(const Context& start, const QString& self) {
  if (start.HasMember(primaryName)) return false;
  for (const QString& member : start.Members()) {
    if (member.startsWith(startPrefix) && member < self) return false;
  }
  return true;
}

int Forward(Context& start, const QStringList& args) {
  if (!start.WaitMember(primaryName, waitTimeout)) {
    std::fprintf(stderr, "no first instance answered\n");
    return 1;
  }
  ErrorCode outcome = Unknown;
  QObject::connect(&start, &Context::GotResult,
                   [&outcome](MessageId, ErrorCode code, const QString&) { outcome = code; });
  start.Say(primaryName, Pack(args));
  return start.WaitForAllMessagesSent(waitTimeout) && outcome == Ok ? 0 : 1;
}

int RunPrimary(QCoreApplication& app) {
  Context primary(contextName, primaryName);
  QObject::connect(&primary, &Context::GotMessage, [](const QString&, const QByteArray& what) {
    std::printf("arguments:");
    for (const QString& arg : Unpack(what)) std::printf(" [%s]", qPrintable(arg));
    std::printf("\n");
    std::fflush(stdout);
  });
  if (!primary.WaitMember(primaryName, waitTimeout)) return 1;
  std::printf("first instance\n");
  std::fflush(stdout);
  return app.exec();
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  const QString self = startPrefix + QString::number(QCoreApplication::applicationPid());
  auto start = std::make_unique<Context>(contextName, self);
  if (!start->WaitMember(self, waitTimeout)) {
    std::fprintf(stderr, "could not join %s\n", qPrintable(contextName));
    return 1;
  }
  if (!ShouldBecomePrimary(*start, self)) return Forward(*start, app.arguments().mid(1));
  // The start membership stays until the primary one is up, so a start that
  // comes in between sees one of them.
  return RunPrimary(app);
}
