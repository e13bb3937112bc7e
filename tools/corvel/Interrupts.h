// SIGINT and SIGTERM become a Qt signal on the main thread, so that the
// event loop ends and every Context is destroyed properly.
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

  bool Happened() const { return happened; }

 signals:
  void Interrupted();

 private:
  void Drain();

  std::unique_ptr<QSocketNotifier> notifier;
  bool happened = false;
};

}  // namespace CorvelTool
