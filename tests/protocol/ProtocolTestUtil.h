// Helpers shared by the protocol tests: hex literals, raw socket writes from
// another thread, and exact checks of the reader's log lines.
#pragma once

#include <QByteArray>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "TestSupport.h"

namespace CorvelTest {

// Bytes from hex text; blanks are ignored.
QByteArray Hex(const char* text);

// size bytes that differ from one seed to another, the same on every run.
QByteArray RandomBytes(int size, unsigned seed);

inline const std::string corvelSource = "App/IPC/Corvel/Corvel.cpp";
inline const std::string ioSource = "App/IPC/Corvel/IOUtils.cpp";

struct ExpectedLine {
  std::string file;
  std::string text;
};

// The ERROR lines captured so far, as (file, text), checked against expected
// in order; also checks glog's base name of each file.
void ExpectErrorLines(const LogCapture& capture, const std::vector<ExpectedLine>& expected);

// A MESSAGE in context "c" with id 9: name is the recipient on the way to
// the host, the sender on the way from it.
QByteArray Message(const QByteArray& name, const QByteArray& payload);

// bytes with the byte at at (counted from the end when negative) xor mask.
QByteArray Flipped(QByteArray bytes, int at, char mask);

// The captured lines as (file, text), for comparing two reads' lines.
std::vector<std::pair<std::string, std::string>> FilesAndTexts(const LogCapture& capture);

// Writes pieces to the socket's descriptor from a thread of its own, waiting
// delayMs before each piece, so that a reader blocked on this thread gets them.
// With endAfterMs >= 0 it ends the stream that long after the last piece.
class DelayedWriter {
 public:
  DelayedWriter(qintptr descriptor, std::vector<QByteArray> pieces, int delayMs,
                qint64 endAfterMs = -1);
  ~DelayedWriter();

 private:
  std::thread thread;
};

}  // namespace CorvelTest
