// What every benchmarked system offers an endpoint: numbered endpoints that
// send to one another or to all, and a pump that handles what arrives.
#pragma once

#include <QByteArray>
#include <QObject>
#include <cstdint>
#include <functional>

class QTimer;

namespace CorvelBench {

class Transport {
 public:
  using Handler = std::function<void(const QByteArray& message)>;

  virtual ~Transport() = default;
  void SetHandler(Handler h) { handler = std::move(h); }

  virtual void Send(int to, const QByteArray& message) = 0;
  virtual void Broadcast(const QByteArray& message) = 0;
  // Handles what has arrived, waiting a short while (at most maxWaitMs) for it.
  virtual void Pump(int maxWaitMs) = 0;
  // Acknowledgements (Ok results) this endpoint has received; -1 when the
  // system gives none.
  virtual int64_t Acks() const { return -1; }
  virtual int64_t Failures() const { return 0; }
  // Systems with a request/answer call of their own use it for round trips.
  virtual bool HasCall() const { return false; }
  virtual bool Call(int /*to*/, const QByteArray& /*message*/) { return false; }
  // Whether the sender of a broadcast gets a copy too.
  virtual bool BroadcastReachesSender() const { return false; }

 protected:
  void Deliver(const QByteArray& message) {
    if (handler) handler(message);
  }

 private:
  Handler handler;
};

// Pump for the Qt-based systems: one pass of the event loop, woken at the
// latest by a repeating timer of the caller's longest wait.
class QtPump {
 public:
  QtPump();
  ~QtPump();
  void Run(int maxWaitMs);

 private:
  QTimer* wake;
};

}  // namespace CorvelBench
