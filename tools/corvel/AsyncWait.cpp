/*
 * Polls with a timer owned by owner, after answering at once when done already holds or no time is
 * given.
 */
#include "AsyncWait.h"

#include <QElapsedTimer>
#include <QTimer>

namespace CorvelTool {

void WaitAsync(QObject* owner, const std::function<bool()>& done, int timeoutMs,
               const std::function<void(bool)>& then) {
  if (done()) {
    then(true);
    return;
  }
  if (timeoutMs <= 0) {
    then(false);
    return;
  }
  auto* timer = new QTimer(owner);
  QElapsedTimer clock;
  clock.start();
  QObject::connect(timer, &QTimer::timeout, owner, [=] {
    const bool ok = done();
    if (!ok && clock.elapsed() < timeoutMs) return;
    // Stopped before then runs, so an event loop nested in then cannot call it twice.
    timer->stop();
    timer->deleteLater();
    then(ok);
  });
  timer->start(5);
}

}  // namespace CorvelTool
