/*
 * Waits for Qt events with no limit of its own; the running timer's timeout is what ends an idle
 * pass.
 */
#include "Transport.h"

#include <QCoreApplication>
#include <QTimer>

namespace CorvelBench {

QtPump::QtPump() : wake(new QTimer) {
  wake->setInterval(20);
  wake->start();
}

QtPump::~QtPump() { delete wake; }

void QtPump::Run(int maxWaitMs) {
  if (wake->interval() != maxWaitMs) wake->start(maxWaitMs);
  QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
}

}  // namespace CorvelBench
