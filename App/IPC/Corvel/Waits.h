// Every fixed wait of the library in one place, in milliseconds. The workers
// read them at each use; a test rig may shrink them for a while, so that the
// fault of a wait shows in moments instead of its full length.
#pragma once

#include <QtGlobal>
#include <atomic>

namespace Kestro {
namespace Corvel {

struct Q_DECL_HIDDEN Waits {
  // A member's connection.
  std::atomic<int> connectMs{3000};
  std::atomic<int> disconnectMs{3000};
  std::atomic<int> registrationWriteMs{30000};
  std::atomic<int> firstStatusMs{30000};
  // Reading a packet: the next byte while looking for the magic; one scanned
  // byte, the header, the body; the header size and its checksum.
  std::atomic<int> scanMs{1000};
  std::atomic<int> readMs{30000};
  std::atomic<int> prefixMs{500};
  // Between two start-up attempts; the longest wait for the start lock and
  // the start semaphore, after which the start goes on without them.
  std::atomic<int> retryDelayMs{500};
  std::atomic<int> startBoundMs{10000};
  // The longest a closing host waits for the start lock; a start holds it
  // for the moment of a listen.
  std::atomic<int> closeLockMs{500};
  // After the server was lost: a member's first send, the new host's first status.
  std::atomic<int> sendDelayAfterLossMs{1200};
  std::atomic<int> statusDelayAfterLossMs{1000};
  // The host drops a member whose waiting bytes the kernel has not taken any
  // of for writeMs, and closes a connection that has not registered within
  // registrationMs.
  std::atomic<int> writeMs{30000};
  std::atomic<int> registrationMs{30000};
  // How soon the host listens again after a listen that failed (no descriptor
  // left), and how often it looks at its socket file where it cannot watch it.
  std::atomic<int> listenCheckMs{2000};
  // Past its bound a recipient that still reads (the kernel or the peer took
  // some of its bytes within this window) takes one more message per sender
  // and holds that sender back; one that read nothing gets NOT WRITTEN.
  // Long enough for a reader that takes a megabyte a second in one gulp.
  std::atomic<int> drainingMs{2000};
};

// The process's waits.
inline Waits& CurrentWaits() {
  static Waits waits;
  return waits;
}

}  // namespace Corvel
}  // namespace Kestro
