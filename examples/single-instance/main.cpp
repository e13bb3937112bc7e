// A single-instance program without a GUI: the first start stays and prints
// the arguments of every later start; a later start hands its arguments to
// the first and exits 0 once the first holds them.
//
//   corvel-example-single-instance [ARG...]
#include <SingleInstance.h>

#include <QCoreApplication>
#include <QStringList>
#include <cstdio>

using Kestro::Corvel::SingleInstance;

namespace {

// Arguments travel as UTF-8 strings separated by NUL bytes.
QByteArray Pack(const QStringList& args) { return args.join(QChar(0)).toUtf8(); }

void PrintArguments(const QByteArray& packed) {
  std::printf("arguments:");
  if (!packed.isEmpty())
    for (const QByteArray& arg : packed.split('\0')) std::printf(" [%s]", arg.constData());
  std::printf("\n");
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  SingleInstance instance("corvel-single-instance-example");
  if (!instance.IsPrimary()) return instance.SendToPrimary(Pack(app.arguments().mid(1))) ? 0 : 1;
  QObject::connect(&instance, &SingleInstance::MessageReceived, &PrintArguments);
  std::printf("first instance\n");
  std::fflush(stdout);
  return app.exec();
}
