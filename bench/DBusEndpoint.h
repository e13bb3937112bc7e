// The object each D-Bus endpoint exports: Echo answers round trips, and the
// signal slot hands incoming messages on.
#pragma once

#include <QByteArray>
#include <QObject>

namespace CorvelBench {

class DBusEndpoint : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.corvelbench.Bench")

 public slots:
  Q_SCRIPTABLE QByteArray Echo(const QByteArray& message) { return message; }
  void OnSignal(const QByteArray& message) { emit Arrived(message); }

 signals:
  void Arrived(const QByteArray& message);
};

}  // namespace CorvelBench
