// What the kernel holds on local stream sockets: the events a test waits for
// when a peer is stopped or busy, so that it need not sleep.
#pragma once

#include <QtGlobal>

namespace CorvelTest {

// Bytes written on this socket that its peer has not read yet (SIOCOUTQ);
// -1 on failure. On a local socket the figure includes the kernel's own
// bookkeeping, so only 0 ("all of it read") is exact.
qint64 UnreadByPeer(qintptr fd);

// Bytes waiting unread in the receive queues of all the sockets that another
// process holds (each borrowed through pidfd_getfd); -1 on failure.
qint64 UnreadInProcess(qint64 pid);

// All the bytes a process has read so far, sockets included (rchar of
// /proc/PID/io); -1 on failure.
qint64 BytesReadBy(qint64 pid);

}  // namespace CorvelTest
