#include <QCoreApplication>
#include <QTimer>

#include "Commands.h"

namespace CorvelTool {

void FinishLoop(int status) {
  QTimer::singleShot(0, QCoreApplication::instance(), [status] { QCoreApplication::exit(status); });
}

int RunLoop(Interrupts& interrupts, int onInterrupt) {
  QObject::connect(&interrupts, &Interrupts::Interrupted, QCoreApplication::instance(),
                   [onInterrupt] { FinishLoop(onInterrupt); });
  return QCoreApplication::exec();
}

}  // namespace CorvelTool
