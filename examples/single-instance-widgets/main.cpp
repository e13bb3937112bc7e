// A single-instance Qt Widgets program: the first start shows a window that
// lists what later starts were asked to open; a later start hands its
// arguments over and ends, and the first raises its window.
//
//   corvel-example-single-instance-widgets [FILE...]
#include <SingleInstance.h>

#include <QApplication>
#include <QListWidget>
#include <QStringList>

using Kestro::Corvel::SingleInstance;

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  SingleInstance instance("corvel-single-instance-widgets-example");
  if (!instance.IsPrimary())
    return instance.SendToPrimary(app.arguments().mid(1).join('\n').toUtf8()) ? 0 : 1;

  QListWidget window;
  window.setWindowTitle(QStringLiteral("Opened by later starts"));
  window.addItems(app.arguments().mid(1));
  QObject::connect(&instance, &SingleInstance::MessageReceived, &window,
                   [&window](const QByteArray& message) {
                     window.addItems(QString::fromUtf8(message).split('\n'));
                     // A minimised window is restored; the window manager may
                     // still only flag it instead of raising it above others.
                     window.setWindowState(window.windowState() & ~Qt::WindowMinimized);
                     window.show();
                     window.raise();
                     window.activateWindow();
                     qInfo("raised for: %s", message.constData());
                   });
  window.show();
  return app.exec();
}
