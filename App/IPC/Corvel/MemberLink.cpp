#include "MemberLink.h"

#include <algorithm>

#include "Clock.h"
#include "Protocol.h"
#include "Waits.h"

namespace Kestro {
namespace Corvel {

namespace {

template <typename Links>
void Erase(Links& links, const MemberLink* other) {
  links.erase(std::remove_if(links.begin(), links.end(),
                             [other](const std::weak_ptr<MemberLink>& link) {
                               return link.expired() || link.lock().get() == other;
                             }),
              links.end());
}

}  // namespace

MemberLink::MemberLink(const QByteArray& name, QLocalSocket* socket, const QByteArray& contextName,
                       const std::atomic<bool>* quitting)
    : name(name),
      socket(socket),
      writer(std::make_unique<SocketWriter>(socket)),
      bulk(contextName, name),
      contextName(contextName),
      quitting(quitting),
      watch(this),
      rest(this) {
  writer->Attach();
  writer->onProgress = [this] { Pump(); };
  watch.setInterval(watchMs);
  connect(&watch, &QTimer::timeout, this, &MemberLink::Pump);
  rest.setSingleShot(true);
  connect(&rest, &QTimer::timeout, this, [this] {
    restSeen = -1;
    emit RestTimedOut();
  });
}

void MemberLink::AwaitRest(qint64 available, int waitMs) {
  if (settled || (rest.isActive() && available == restSeen)) return;
  restSeen = available;
  rest.start(waitMs);
}

void MemberLink::StopAwaitingRest() {
  rest.stop();
  restSeen = -1;
}

void MemberLink::BoundReads() {
  constexpr qint64 heldBackBytes = 64 * 1024;
  constexpr qint64 bulkBytes = 4 * 1024;
  if (socket) socket->setReadBufferSize(IsHeldBack() ? heldBackBytes : sendsBulk ? bulkBytes : 0);
}

void MemberLink::SendsBulk(bool sends) {
  if (sends == sendsBulk) return;
  sendsBulk = sends;
  BoundReads();
}

MemberLink::~MemberLink() {
  if (!settled) Settle(false);
}

bool MemberLink::Forward(const QByteArray& packet, MemberLink* sender, MessageId msgId) {
  if (settled) return false;
  if (writer->Waiting() >= maxWaitingBytes) {
    writer->Flush();
    // Past the bound: a member that does not read gets nothing more; one that
    // reads slowly takes this one and holds its sender back.
    if (writer->Waiting() >= maxWaitingBytes) {
      if (!writer->Draining(CurrentWaits().drainingMs)) return false;
      if (sender) HoldBack(sender);
    }
  }
  writer->Queue(packet);
  NoteChanged();
  if (!sender) return true;
  if (sender == this) {
    // The forward is ahead of its RESULT on this same stream.
    SendResultPacket(OkResult(msgId));
  } else {
    owed.push_back({sender->weak_from_this(), msgId, writer->Queued(), sender->OkResult(msgId)});
  }
  return true;
}

QByteArray MemberLink::OkResult(MessageId msgId) {
  if (ok.isEmpty() || okId != msgId) {
    ok = MakeIdAndTwoStringsPacket(contextName, commandResult, msgId, wordOk, ByteView());
    okId = msgId;
  }
  return ok;
}

bool MemberLink::MayAnswer() const {
  return !settled && !(quitting && quitting->load()) && socket &&
         socket->state() == QLocalSocket::ConnectedState;
}

void MemberLink::SendResult(MessageId msgId, const QByteArray& word) {
  if (MayAnswer())
    Control(MakeIdAndTwoStringsPacket(contextName, commandResult, msgId, word, ByteView()));
}

void MemberLink::SendResultPacket(const QByteArray& packet) {
  if (MayAnswer()) Control(packet);
}

// Past the bound for RESULTs a member that reads is held back from sending
// more (they come from its own messages); one that does not is dropped: a
// result it never got would leave it with a wrong count.
void MemberLink::Control(const QByteArray& packet) {
  TrimControls();
  // Once it holds itself back, the RESULTs still falling due in the same pass
  // would each try a kernel that is full: its pump and watch sample it.
  if (controlBytes >= maxWaitingControlBytes && !Holds(this)) {
    writer->Flush();
    TrimControls();
  }
  if (controlBytes >= maxWaitingControlBytes) {
    if (!writer->Draining(CurrentWaits().drainingMs)) {
      if (!dropAsked) {
        dropAsked = true;
        emit Stalled("does not read");
      }
      return;
    }
    if (!Holds(this)) HoldBack(this);
  }
  writer->Queue(packet);
  controls.push_back({writer->Queued(), packet.size()});
  controlBytes += packet.size();
  NoteChanged();
}

// A link already queued for a pump has nothing new to tell the worker: a
// broadcast would otherwise raise the signal once per forward and RESULT.
void MemberLink::NoteChanged() {
  if (!queuedForPump) emit Changed();
}

void MemberLink::SendStatus(const QByteArray& packet) {
  if (settled) return;
  // Queued when the link is pumped: lists of the same moment are one.
  statusDue = packet;
  NoteChanged();
}

// At most one list on its way to the kernel: a newer one waits behind it and
// is replaced by the next, so a member is never dropped for list bytes.
void MemberLink::QueueStatus() {
  if (statusDue.isEmpty() || statusEnd > writer->WithKernel()) return;
  writer->Queue(statusDue);
  statusEnd = writer->Queued();
  statusDue.clear();
}

void MemberLink::Pump() {
  if (settled) return;
  writer->Flush();
  QueueStatus();
  writer->Flush();
  TrimControls();
  SendDueResults();
  if (!holding.empty() && !NeedsToHold()) LetGoOfSenders();
  Watch();
}

void MemberLink::TrimControls() {
  const qint64 done = writer->WithKernel();
  while (!controls.empty() && controls.front().end <= done) {
    controlBytes -= controls.front().size;
    controls.pop_front();
  }
}

// "OK" goes out once a forward is with this member's kernel: from there it
// reaches the member even if the host dies the next moment. Results of
// messages to this member keep their order; those to others do not wait.
void MemberLink::SendDueResults() {
  const qint64 done = writer->WithKernel();
  while (!owed.empty() && owed.front().end <= done) {
    const Owed front = std::move(owed.front());
    owed.pop_front();
    if (const std::shared_ptr<MemberLink> sender = front.sender.lock())
      sender->SendResultPacket(front.ok);
  }
}

bool MemberLink::Holds(const MemberLink* sender) const {
  return std::any_of(
      holding.begin(), holding.end(),
      [sender](const std::weak_ptr<MemberLink>& link) { return link.lock().get() == sender; });
}

bool MemberLink::NeedsToHold() const {
  return writer->Draining(CurrentWaits().drainingMs) &&
         (writer->Waiting() >= maxWaitingBytes || controlBytes >= maxWaitingControlBytes);
}

// Its socket stops taking bytes from the kernel once Qt holds a few, so a held
// back sender fills its own buffers, not the host's.
void MemberLink::HoldBack(MemberLink* sender) {
  if (!Holds(sender)) holding.push_back(sender->weak_from_this());
  if (std::none_of(
          sender->heldBy.begin(), sender->heldBy.end(),
          [this](const std::weak_ptr<MemberLink>& link) { return link.lock().get() == this; }))
    sender->heldBy.push_back(weak_from_this());
  sender->BoundReads();
  // Its half-arrived packet is not late while it is not read.
  sender->StopAwaitingRest();
  Watch();
}

void MemberLink::NoLongerHeldBy(MemberLink* recipient) {
  Erase(heldBy, recipient);
  if (!heldBy.empty() || settled) return;
  BoundReads();
  emit Resumed();
}

void MemberLink::LetGoOfSenders() {
  const std::vector<std::weak_ptr<MemberLink>> senders = std::move(holding);
  holding.clear();
  for (const std::weak_ptr<MemberLink>& link : senders)
    if (const std::shared_ptr<MemberLink> sender = link.lock()) sender->NoLongerHeldBy(this);
}

// Looks again while bytes wait or senders are held; gives up on a member
// whose kernel took nothing for the write wait.
void MemberLink::Watch() {
  if (writer->Waiting() == 0) {
    stallMark = -1;
  } else if (stallMark != writer->WithKernel()) {
    stallMark = writer->WithKernel();
    stallSinceNs = SteadyNowNs();
  } else if (ElapsedMs(stallSinceNs) >= CurrentWaits().writeMs && !dropAsked) {
    dropAsked = true;
    emit Stalled("has not read for 30 s");
  }
  const bool needed = writer->Waiting() > 0 || !holding.empty() || !statusDue.isEmpty();
  if (needed && !watch.isActive()) watch.start();
  if (!needed) watch.stop();
}

void MemberLink::Forget(const MemberLink* other) {
  owed.erase(std::remove_if(owed.begin(), owed.end(),
                            [other](const Owed& entry) {
                              return entry.sender.expired() || entry.sender.lock().get() == other;
                            }),
             owed.end());
  Erase(holding, other);
  const bool wasHeld = !heldBy.empty();
  Erase(heldBy, other);
  if (wasHeld && heldBy.empty() && !settled) {
    BoundReads();
    emit Resumed();
  }
}

void MemberLink::Settle(bool gone) {
  if (settled) return;
  writer->Sample();
  settled = true;
  watch.stop();
  StopAwaitingRest();
  bulk.Reset();
  const std::deque<Owed> due = std::move(owed);
  owed.clear();
  if (gone) {
    for (const Owed& entry : due) {
      const std::shared_ptr<MemberLink> sender = entry.sender.lock();
      if (!sender) continue;
      if (entry.end <= writer->WithKernel())
        sender->SendResultPacket(entry.ok);
      else
        sender->SendResult(entry.msgId, wordNotWritten);
    }
    LetGoOfSenders();
  }
  holding.clear();
  heldBy.clear();
  controls.clear();
  controlBytes = 0;
  statusDue.clear();
  ok.clear();
  writer->Detach();
  writer->onProgress = nullptr;
}

}  // namespace Corvel
}  // namespace Kestro
