// What the host has for one member that the member's kernel buffer has not
// taken yet, and the member's RESULTs that wait for their forwards. The server
// never waits on a member: packets are collected in a batch while one sender's
// packets are routed, the batch goes out in one non-blocking send, and what the
// kernel does not take stays in Qt's write buffer and drains from the event
// loop.
#pragma once

#include <QByteArray>
#include <QLocalSocket>
#include <QPointer>
#include <QTimer>
#include <deque>
#include <memory>
#include <vector>

#include "Corvel.h"

namespace Kestro {
namespace Corvel {

class Outbox {
 public:
  explicit Outbox(QLocalSocket* socket);

  // Where the bytes added so far end, counted from the first byte ever added.
  qint64 End() const { return added; }
  // Bytes the kernel has taken, counted the same way.
  qint64 Sent();
  // Added, and not with the kernel yet (the batch included).
  qint64 Waiting() { return added - Sent(); }
  // Whether the kernel took bytes of it within the last ms milliseconds (or
  // nothing waits): a member that reads, however slowly.
  bool Draining(int ms);
  bool HasBatch() const { return !batch.empty(); }
  qint64 BatchBytes() const { return batchBytes; }

  // Into the batch; nothing is written yet.
  void Add(const QByteArray& packet);
  // A RESULT or STATUS: counted apart, so that a member's own bound for
  // these does not depend on the forwards waiting for it.
  void AddControl(const QByteArray& packet);
  // RESULT and STATUS bytes not with the kernel yet.
  qint64 ControlWaiting();
  // The batch to the kernel in one non-blocking send when Qt holds nothing
  // for this socket (so nothing overtakes earlier bytes); the rest to Qt.
  void Flush();

  // A RESULT this member is owed, held back until the forward it answers is
  // with the recipient's kernel, so "OK" never goes out for bytes the host
  // still holds. Results leave in the order they were owed.
  void OweResult(MessageId msgId, const QByteArray& word,
                 const std::shared_ptr<Outbox>& forwardedBy = nullptr, qint64 forwardEnd = 0);
  // Hands over, in order, every owed RESULT at the front whose forward has
  // reached the kernel: deliver(msgId, word) for each.
  template <typename Deliver>
  void ReleaseResults(Deliver deliver);
  // The recipient outbox gone goes: results waiting on it are decided now,
  // "NOT WRITTEN" for a forward it had not handed to the kernel.
  void Settle(Outbox* gone);
  bool OwesResults() const { return !results.empty(); }

  // Fires when bytes have waited for stallMs without the kernel taking any.
  QTimer stallTimer;
  // Restarts the stall timer after progress, stops it once nothing waits.
  void WatchStall(int stallMs);

 private:
  struct OwedResult {
    MessageId msgId;
    QByteArray word;
    std::weak_ptr<Outbox> forwardedBy;  // empty: nothing to wait for
    qint64 forwardEnd;
  };
  bool IsReady(OwedResult& result);

  QPointer<QLocalSocket> socket;
  std::vector<QByteArray> batch;
  std::deque<OwedResult> results;
  struct ControlPacket {
    qint64 end;
    qint64 size;
  };
  std::deque<ControlPacket> controls;  // waiting, in stream order
  qint64 controlBytes = 0;
  qint64 batchBytes = 0;
  qint64 added = 0;   // every byte ever added
  qint64 direct = 0;  // sent straight to the descriptor
  qint64 intoQt = 0;  // handed to Qt's write buffer
  qint64 sent = 0;    // the highest count seen while the socket was open
  qint64 sentAtWatch = -1;
  qint64 progressAtNs = 0;  // when sent last grew
};

template <typename Deliver>
void Outbox::ReleaseResults(Deliver deliver) {
  while (!results.empty() && IsReady(results.front())) {
    const OwedResult front = std::move(results.front());
    results.pop_front();
    deliver(front.msgId, front.word);
  }
}

}  // namespace Corvel
}  // namespace Kestro
