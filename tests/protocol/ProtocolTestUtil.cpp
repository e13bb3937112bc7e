/*
 * Builds packets and repeatable payloads, damages them, feeds them to a socket from a second
 * thread and compares what was logged meanwhile. A test can block in a read on its own thread
 * while DelayedWriter's thread sends the pieces through WriteAll. The two share only the bare
 * descriptor, which must stay open until the destructor has joined the thread.
 */
#include "ProtocolTestUtil.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>

#include "Protocol.h"

namespace CorvelTest {

QByteArray Hex(const char* text) { return QByteArray::fromHex(QByteArray(text)); }

QByteArray Message(const QByteArray& name, const QByteArray& payload) {
  using namespace Kestro::Corvel;
  return MakePacket("c", commandMessage, MakeMessageBody(9, name, payload));
}

QByteArray Flipped(QByteArray bytes, int at, char mask) {
  // With 10 bytes, at -1 becomes index 9. The index must fall inside the array; the caller's bytes
  // stay as they were, since this is a copy.
  const int index = at < 0 ? bytes.size() + at : at;
  bytes[index] = char(bytes.at(index) ^ mask);
  return bytes;
}

std::vector<std::pair<std::string, std::string>> FilesAndTexts(const LogCapture& capture) {
  std::vector<std::pair<std::string, std::string>> lines;
  for (const LogLine& line : capture.Lines()) lines.emplace_back(line.file, line.text);
  return lines;
}

QByteArray RandomBytes(int size, unsigned seed) {
  QByteArray bytes(size, Qt::Uninitialized);
  for (int i = 0; i < size; ++i) {
    seed = seed * 1103515245u + 12345u;
    // The low bits of such a generator repeat after short periods, so the byte comes from bits 16
    // to 23.
    bytes[i] = static_cast<char>(seed >> 16);
  }
  return bytes;
}

namespace {

// Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole path is returned.
std::string BaseName(const std::string& path) { return path.substr(path.rfind('/') + 1); }

void WriteAll(int fd, const QByteArray& bytes) {
  qint64 done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.constData() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n > 0) {
      done += n;
      continue;
    }
    // A full socket buffer or a signal leads to a wait of up to a second and another try; other
    // errors, such as a closed reader, end the write quietly.
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return;
    pollfd p{fd, POLLOUT, 0};
    ::poll(&p, 1, 1000);
  }
}

}  // namespace

void ExpectErrorLines(const LogCapture& capture, const std::vector<ExpectedLine>& expected) {
  std::vector<ExpectedLine> got;
  for (const LogLine& line : capture.Lines()) {
    if (line.severity != google::GLOG_ERROR) continue;
    got.push_back({line.file, line.text});
    EXPECT_EQ(line.baseName, BaseName(line.file)) << line.text;
  }
  ASSERT_EQ(got.size(), expected.size()) << "first line: " << (got.empty() ? "" : got[0].text);
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].file, expected[i].file) << "line " << i;
    EXPECT_EQ(got[i].text, expected[i].text) << "line " << i;
  }
}

DelayedWriter::DelayedWriter(qintptr descriptor, std::vector<QByteArray> pieces, int delayMs,
                             qint64 endAfterMs)
    : thread([fd = static_cast<int>(descriptor), pieces = std::move(pieces), delayMs, endAfterMs] {
        for (const QByteArray& piece : pieces) {
          std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
          WriteAll(fd, piece);
        }
        if (endAfterMs < 0) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(endAfterMs));
        ::shutdown(fd, SHUT_WR);
      }) {}

DelayedWriter::~DelayedWriter() { thread.join(); }

}  // namespace CorvelTest
