// SIGINT, SIGTERM and SIGHUP become a Qt signal on the main thread, so that
// the event loop ends and every Context is destroyed properly.
#pragma once

#include <QObject>
#include <QSocketNotifier>
#include <memory>

namespace CorvelTool {

class Interrupts : public QObject {
  Q_OBJECT

 public:
  // One instance per process, created on the main thread.
  Interrupts();
  ~Interrupts() override;

  bool Happened() const { return signalNumber != 0; }
  // What the shell reports for a death by the signal, 128 + its number: a
  // script sees the same status whether or not the process left cleanly.
  int ExitStatus() const { return 128 + signalNumber; }

 signals:
  void Interrupted();

 private:
  void Drain();

  std::unique_ptr<QSocketNotifier> notifier;
  int signalNumber = 0;  // the first one received
  bool hangUpIgnored = false;
};

}  // namespace CorvelTool
