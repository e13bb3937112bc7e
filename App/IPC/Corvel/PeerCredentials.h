// Operating-system checks that keep one user's context to that user: the uid
// of the process at the other end of a local socket, and whether anyone still
// listens on a local socket path.
#pragma once

#include <sys/types.h>

#include <QString>
#include <QtGlobal>

namespace Kestro {
namespace Corvel {

// The effective uid of the peer of a connected local socket; false if unknown.
bool PeerUid(qintptr socketDescriptor, uid_t* uid);

// True when some process holds a local socket at path (on Linux: bound to it,
// listening or about to). Never connects to a live server, so it cannot
// disturb one.
bool IsInUse(const QString& path);

}  // namespace Corvel
}  // namespace Kestro
