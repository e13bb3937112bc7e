#include "LineReader.h"

#include <errno.h>
#include <unistd.h>

#include "ChatScript.h"

namespace CorvelTool {

LineReader::LineReader()
    : notifier(std::make_unique<QSocketNotifier>(STDIN_FILENO, QSocketNotifier::Read)) {
  connect(notifier.get(), &QSocketNotifier::activated, this, &LineReader::ReadAvailable);
}

// One read per wake-up: the notifier says a read will not block, and the
// loop comes back here while more is pending.
void LineReader::ReadAvailable() {
  char chunk[65536];
  const ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
  if (n > 0) {
    buffer.append(chunk, static_cast<int>(n));
    for (const QByteArray& line : TakeLines(&buffer)) emit Line(line);
    return;
  }
  notifier->setEnabled(false);
  if (!buffer.isEmpty()) emit Line(buffer);
  buffer.clear();
  emit Ended();
}

}  // namespace CorvelTool
