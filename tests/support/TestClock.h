// Header-only helpers that the member program shares with the tests: the one
// clock of the test suite and the one line splitter of process output.
#pragma once

#include <QByteArray>
#include <QList>
#include <chrono>

namespace CorvelTest {

// Steady-clock milliseconds, the same in every process of a test run, so that
// times printed by a child can be compared with the test's own.
inline qint64 TestClockMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// Splits the complete lines off the front of buffer, without their newlines;
// a partial last line stays in buffer.
inline QList<QByteArray> TakeLines(QByteArray& buffer) {
  QList<QByteArray> taken;
  for (int end; (end = buffer.indexOf('\n')) >= 0;) {
    taken << buffer.left(end);
    buffer.remove(0, end + 1);
  }
  return taken;
}

}  // namespace CorvelTest
