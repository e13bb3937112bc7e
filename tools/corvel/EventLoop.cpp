#include <QCoreApplication>
#include <QTimer>

#include "Commands.h"

namespace CorvelTool {

// The first status stands: a second reason to end (a time-out racing the
// last message) must not change what the run reported.
void FinishLoop(int status) {
  static bool finishing = false;
  if (finishing) return;
  finishing = true;
  QTimer::singleShot(0, QCoreApplication::instance(), [status] { QCoreApplication::exit(status); });
}

int RunLoop(Interrupts& interrupts) {
  const Interrupts* source = &interrupts;
  QObject::connect(&interrupts, &Interrupts::Interrupted, QCoreApplication::instance(),
                   [source] { FinishLoop(source->ExitStatus()); });
  return QCoreApplication::exec();
}

}  // namespace CorvelTool
