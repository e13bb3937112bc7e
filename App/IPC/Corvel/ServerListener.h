// The host's listening socket, on the server thread: the start behind the
// start lock, the recovery of a name a dead host left behind, the watch that
// keeps the socket file this server's own, listening again when it is lost,
// the refusal of newcomers while no descriptor is left, and the yield to
// another server that answers at the name. It wakes only on events: a change
// of the socket file, the loss of the listening notifier, a newcomer (and on a
// timer only while a listen failed or where the file cannot be watched).
#pragma once

#include <QLocalServer>
#include <QLocalSocket>
#include <QObject>
#include <QPointer>
#include <QSocketNotifier>
#include <QTimer>
#include <memory>

#include "ContextImpl.h"
#include "Platform.h"

namespace Kestro {
namespace Corvel {

// The host's local server, which takes in the connections its listener
// accepts for it.
class Q_DECL_HIDDEN HostServer : public QLocalServer {
  Q_OBJECT

 public:
  using QLocalServer::QLocalServer;
  // As if Qt had accepted it: a socket among the pending connections, and
  // newConnection.
  void Adopt(qintptr connection) { incomingConnection(quintptr(connection)); }
};

// Hidden like the Impl it reads.
class Q_DECL_HIDDEN ServerListener : public QObject {
  Q_OBJECT

 public:
  // server belongs to the caller and outlives this object's use of it.
  ServerListener(Context::Impl* impl, HostServer* server, QObject* parent);
  ~ServerListener() override;

  // Listens under the start lock, and tells Listening or Failed while still
  // holding it. Nothing is told when the process is quitting.
  void Start();
  // Closes the server for good, holding the start lock's file (waiting for
  // it a moment at most), and leaves a socket file that is no longer its own.
  void Close();
  // Different users never meet: a connection from another uid is closed
  // before a byte of it is read. False for such a one.
  bool Admits(QLocalSocket* socket);

 signals:
  void Listening();
  void Failed();
  // Another server answers at the name and this one no longer listens:
  // every member must go, to meet again at that one.
  void Yield();

 private:
  bool Listen();
  bool PathIsForeign();
  bool RecoverStaleName();
  void Watch();
  void WatchFile();
  void OnFileEvent();
  void CheckListening();
  bool OwnsTheFile() const;
  void KeepChecking();
  void ListenAgain();
  void CloseAside();
  void StopWatching();
  void LogCantListen();

  Context::Impl* impl;
  QPointer<HostServer> server;
  // For the start lock, the probe and the new listening socket.
  SpareDescriptors spareDescriptors{3};
  QPointer<QObject> acceptGuard;
  FileWatch fileWatch;
  std::unique_ptr<QSocketNotifier> fileNotifier;
  // Only while a listen failed, or where the file cannot be watched.
  QTimer retry;
  qint64 listenInode = -1;
  bool yielded = false;
};

}  // namespace Corvel
}  // namespace Kestro
