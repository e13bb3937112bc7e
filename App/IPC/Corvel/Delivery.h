// A message or a result on its way from the client thread to the owner
// thread. They cross in batches: every cross-thread post costs the poster a
// wake-up system call, and a burst would pay one per packet. A member's join
// or quit waits in the owner thread's queue beside them, so that the
// application hears everything in arrival order.
#pragma once

#include <QByteArray>
#include <QString>
#include <vector>

#include "Corvel.h"

namespace Kestro {
namespace Corvel {

struct Delivery {
  bool isResult = false;
  MessageId msgId = 0;
  ErrorCode errorCode = Ok;
  // The sender's name, or the result's description.
  QString text;
  QByteArray message;
  // Set for a join or a quit; text is then the member's name.
  enum MemberChange { NoChange, Joined, Quit } memberChange = NoChange;
};

using Deliveries = std::vector<Delivery>;

}  // namespace Corvel
}  // namespace Kestro
