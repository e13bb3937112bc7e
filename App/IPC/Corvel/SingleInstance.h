/// @file
/// Single-instance programs on a Corvel context.
#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>

#include "Corvel.h"

namespace Kestro {
namespace Corvel {

/// Makes a program single-instance: of all the starts that construct a
/// SingleInstance with one name, exactly one at a time is the primary; the
/// others hand it what they were started for and end.
///
/// @code
/// SingleInstance instance("org.example.viewer");
/// if (!instance.IsPrimary())
///   return instance.SendToPrimary(app.arguments().join('\n').toUtf8()) ? 0 : 1;
/// QObject::connect(&instance, &SingleInstance::MessageReceived, &window, &Viewer::Open);
/// @endcode
///
/// Construct it on a thread with a Qt event loop, as a Context. The name is
/// the context the starts meet in, one per user and temp folder (`TMPDIR`).
/// The primary holds a claim that the system releases when it ends, however
/// it ends; the next start after that becomes the primary.
class CORVEL_EXPORT SingleInstance : public QObject {
  Q_OBJECT

 public:
  /// Decides at once whether this start is the primary and returns when the
  /// primary can be reached (the calling thread's events are handled
  /// meanwhile). Among any number of simultaneous starts, one is the primary.
  /// A start that cannot tell, because it cannot keep its claim files beside
  /// the context's socket, logs an error and counts itself the primary.
  explicit SingleInstance(const QString& name, QObject* parent = nullptr);
  /// Leaves the context; a primary gives up its claim after that.
  ~SingleInstance() override;

  /// Whether this start is the primary; fixed by the constructor.
  bool IsPrimary() const;

  /// On the thread that constructed it: sends message to the primary and
  /// waits, handling the thread's events, up to timeoutMs milliseconds for
  /// the primary to hold it. True once it does (the delivery result Ok).
  /// False when the time-out passes first or delivery failed; a message still
  /// on its way at the time-out may arrive later all the same. The primary
  /// may send to itself: the message then comes back as MessageReceived.
  bool SendToPrimary(const QByteArray& message, int timeoutMs = 5000);

 Q_SIGNALS:
  /// On the primary: a message that another start (or anyone else in the
  /// context) sent to it, as the sender passed it.
  void MessageReceived(const QByteArray& message);

 private:
  class Q_DECL_HIDDEN Impl;
  Impl* impl;
};

}  // namespace Corvel
}  // namespace Kestro
