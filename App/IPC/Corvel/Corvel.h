/// @file
/// Public interface of Corvel: processes of one desktop user exchange byte
/// messages through a named context, with no daemon.
#pragma once

#include <QByteArray>
#include <QMetaType>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QtGlobal>
#include <memory>

/// Marks what the library exports (and what its users import).
#if defined(CORVEL_BUILDING_LIBRARY)
#define CORVEL_EXPORT Q_DECL_EXPORT
#else
#define CORVEL_EXPORT Q_DECL_IMPORT
#endif

/// The library's own namespace.
namespace Kestro {
/// Everything of Corvel.
namespace Corvel {

/// Ids count 1, 2, 3 ... over a Context's life; 0 never names a sent message.
typedef qlonglong MessageId;

/// Delivery result of a message.
enum ErrorCode : qint32 {
  Ok = 0,           ///< The recipient's socket holds the message.
  Unknown = 1,      ///< The connection went before an answer came; it may have arrived.
  NotSent = 2,      ///< This member could not write it.
  NotWritten = 3,   ///< The host could not write it to the recipient.
  NoRecipient = 4,  ///< No member of that name.
};

/// Callbacks for a Context's events; all run on the Context's owner thread.
/// The Context holds listeners weakly: a listener whose last shared_ptr is
/// gone is simply no longer called. Every callback does nothing by default.
class CORVEL_EXPORT Listener {
 public:
  Listener() = default;
  Listener(const Listener&) = default;             ///< Nothing to copy.
  Listener& operator=(const Listener&) = default;  ///< Nothing to copy.
  virtual ~Listener();

  /// As Context::GotMessage, before the slots connected to it.
  virtual void OnMessage(const QString& from, const QByteArray& what);
  /// As Context::GotResult, before the slots connected to it.
  virtual void OnResult(MessageId msgId, ErrorCode errorCode, const QString& errorDescription);
  /// As Context::MemberJoined, after it.
  virtual void OnNewMember(const QString& who);
  /// As Context::MemberQuit, after it.
  virtual void OnMemberQuit(const QString& who);
};

/// A membership of one context. Construct it on a thread with a Qt event loop
/// (the owner thread); every signal and listener call happens there.
class CORVEL_EXPORT Context : public QObject {
  Q_OBJECT

 public:
  /// Bits of the constructor's flags word; other bits are ignored.
  enum Flag {
    NoServer = 1,          ///< never host the context's server
    WaitForRecipient = 2,  ///< hold a named message until its recipient is a member
  };

  /// A time-out, in milliseconds, offered for the waits: 3000.
  static const int defaultWaitTimeout;
  /// Milliseconds a queued message waits while this member has no connection
  /// to the context's server, counted from when it was queued or the
  /// connection went, whichever came later; then its result is NotSent: 30000.
  static const int queueWaitWithoutConnection;

  class Q_DECL_HIDDEN Impl;

  /// Returns at once; the connection comes up in the background. A second
  /// Context with the same (contextName, clientName) in one process is refused:
  /// it logs an error and never sends or receives anything.
  Context(const QString& contextName, const QString& clientName,
          const std::shared_ptr<Listener>& listener = nullptr, int flags = 0);
  /// Leaves the context; a host's members elect a new one.
  ~Context() override;

  /// Owner thread only. An empty pointer is ignored; a listener added twice is
  /// called twice.
  void Listen(const std::shared_ptr<Listener>& listener);

  /// Any thread. Queue a message for all members (the sender included) and
  /// return its id. The outcome arrives later as GotResult / OnResult, once
  /// per member reached. On a refused Context nothing is queued, an error is
  /// logged and 0 is returned.
  MessageId Say(const QByteArray& what);
  /// As Say(what), for the member named recipient alone (empty: all).
  MessageId Say(const QString& recipient, const QByteArray& what);

  /// Any thread; the waits process the calling thread's events while they
  /// wait, up to timeout milliseconds.
  /// True when, at return, the queue is empty and every written message has
  /// had its result delivered. A refused Context has nothing queued and
  /// nothing outstanding, so both message waits return true.
  bool WaitForAllMessagesSent(qint64 timeout);
  /// True when, at return, the outgoing queue is empty.
  bool WaitForAllMessagesSentIgnoringResults(qint64 timeout);
  /// True when, at return, name is a member (always false on a refused Context).
  bool WaitMember(const QString& name, qint64 timeout) const;

  /// Any thread. Exact, case-sensitive names; empty until the first member list.
  bool HasMember(const QString& name) const;
  /// Any thread. The members, this one included, sorted case-sensitively.
  QStringList Members() const;

  /// Owner thread. True once this Context will never connect: its names or
  /// its environment were refused at start-up, or its server starts kept
  /// failing while no server of this user answered at the context's name. A
  /// member whose host is busy, stopped or being elected keeps connecting and
  /// never gives up.
  bool HasGivenUp() const;

 Q_SIGNALS:
  /// A message for this member: from is the sender's client name, what the
  /// bytes it passed to Say.
  void GotMessage(const QString& from, const QByteArray& what);
  /// The delivery result of the message that Say numbered msgId.
  void GotResult(Kestro::Corvel::MessageId msgId, Kestro::Corvel::ErrorCode errorCode,
                 const QString& errorDescription);
  /// A client name appeared in the member list.
  void MemberJoined(const QString& who);
  /// A client name left the member list.
  void MemberQuit(const QString& who);
  /// Emitted once, when HasGivenUp() becomes true (for a Context refused at
  /// start-up, from the owner thread's event loop after the constructor).
  void GaveUp(const QString& reason);

 private:
  Impl* impl;
};

/// From the call on, the library's log lines go through Qt's logging instead
/// of glog: under the category "kestro.corvel", INFO as qInfo, WARNING as
/// qWarning, ERROR as qCritical, with their texts unchanged. A message
/// handler (qInstallMessageHandler) receives them, from the library's own
/// threads too, and QT_LOGGING_RULES filters them; glog sees none of them.
/// A line may be logged while the library holds a lock of its own, so the
/// handler must not call into the library. Any thread, at any time; there is
/// no way back.
CORVEL_EXPORT void RouteLogToQt();

}  // namespace Corvel
}  // namespace Kestro

Q_DECLARE_METATYPE(Kestro::Corvel::ErrorCode)
