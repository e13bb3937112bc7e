// The direct way on its own, over a real socket pair: what it writes, what it
// remembers, and that it never writes past its connection's end.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QByteArray>
#include <cerrno>
#include <thread>

#include "DirectWay.h"

namespace CorvelTest {
namespace {

using namespace Kestro::Corvel;

struct SocketPair {
  SocketPair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0); }
  ~SocketPair() {
    for (int fd : fds)
      if (fd >= 0) ::close(fd);
  }
  void CloseOurs() {
    ::close(fds[0]);
    fds[0] = -1;
  }
  // What the peer can read now, without waiting.
  QByteArray PeerReads() const {
    QByteArray all;
    char chunk[65536];
    ssize_t got = 0;
    while ((got = ::recv(fds[1], chunk, sizeof(chunk), MSG_DONTWAIT)) > 0)
      all.append(chunk, int(got));
    return all;
  }
  // 0: the peer sees the end of the stream; otherwise -1 with errno.
  ssize_t PeerEnd() const {
    char byte = 0;
    return ::recv(fds[1], &byte, 1, MSG_DONTWAIT);
  }
  int fds[2] = {-1, -1};
};

TEST(DirectWay, WritesOnlyWhileOpenAndRemembersWhatItWrote) {
  SocketPair pair;
  DirectWay way;
  EXPECT_FALSE(way.IsOpen());
  EXPECT_EQ(way.Write({QByteArray("closed")}, 1), 0);
  EXPECT_FALSE(way.HasWritten());

  way.Open(pair.fds[0]);
  ASSERT_TRUE(way.IsOpen());
  EXPECT_EQ(way.Write({QByteArray("head:"), QByteArray("payload")}, 2), 12);
  EXPECT_EQ(way.Write({QByteArray("|three")}, 3), 6);
  EXPECT_TRUE(way.IsOpen());
  EXPECT_EQ(pair.PeerReads(), QByteArray("head:payload|three"));
  ASSERT_TRUE(way.HasWritten());
  EXPECT_EQ(way.TakeWritten(), (std::vector<MessageId>{2, 3}));
  EXPECT_FALSE(way.HasWritten());

  way.Suspend();
  EXPECT_EQ(way.Write({QByteArray("suspended")}, 4), 0);
  way.Open(pair.fds[0]);
  EXPECT_EQ(way.Write({QByteArray("again")}, 5), 5);
  EXPECT_EQ(way.Close(), (std::vector<MessageId>{5}));
  EXPECT_FALSE(way.IsOpen());
  EXPECT_EQ(way.Write({QByteArray("after close")}, 6), 0);
  EXPECT_EQ(pair.PeerReads(), QByteArray("again"));
}

// The RESULT of a packet can be read on another thread before the send
// returns: by the time the peer has the bytes, the way must already hold the
// id, or the answer finds nothing to settle and a loss answers it again.
TEST(DirectWay, AWriteIsNotedBeforeThePeerCanReadIt) {
  SocketPair pair;
  DirectWay way;
  way.Open(pair.fds[0]);
  int notedLate = 0;
  for (MessageId id = 1; id <= 500; ++id) {
    bool noted = false;
    std::thread peer([&] {
      // Spinning, to see the bytes as soon as the kernel has them.
      char byte = 0;
      while (::recv(pair.fds[1], &byte, 1, MSG_DONTWAIT) != 1) {
      }
      noted = way.HasWritten();
    });
    EXPECT_EQ(way.Write({QByteArray("x")}, id), 1);
    peer.join();
    if (!noted) ++notedLate;
    EXPECT_EQ(way.TakeWritten(), std::vector<MessageId>{id});
  }
  EXPECT_EQ(notedLate, 0);
}

// A write the kernel took nothing of is not remembered: no answer is owed.
TEST(DirectWay, AWriteTheKernelRefusedLeavesNothingWritten) {
  SocketPair pair;
  const int small = 4096;
  ASSERT_EQ(::setsockopt(pair.fds[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof(small)), 0);
  ASSERT_EQ(::fcntl(pair.fds[0], F_SETFL, ::fcntl(pair.fds[0], F_GETFL) | O_NONBLOCK), 0);
  const QByteArray fill(65536, 'f');
  while (::send(pair.fds[0], fill.constData(), size_t(fill.size()), MSG_DONTWAIT) > 0) {
  }
  DirectWay way;
  way.Open(pair.fds[0]);
  EXPECT_LE(way.Write({QByteArray("refused")}, 9), 0);
  EXPECT_FALSE(way.HasWritten());
  EXPECT_TRUE(way.TakeWritten().empty());
}

// A packet the kernel takes only in part closes the way: its rest must go
// before anything else, and only the writer that holds it can send it.
TEST(DirectWay, APacketTakenInPartClosesTheWayAndCountsAsWritten) {
  SocketPair pair;
  const int small = 4096;
  ASSERT_EQ(::setsockopt(pair.fds[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof(small)), 0);
  DirectWay way;
  way.Open(pair.fds[0]);
  const QByteArray head(100, 'h');
  const QByteArray payload(4 * 1024 * 1024, 'p');
  const qint64 sent = way.Write({head, payload}, 7);
  EXPECT_GT(sent, 0);
  EXPECT_LT(sent, head.size() + payload.size());
  EXPECT_FALSE(way.IsOpen());
  EXPECT_EQ(way.TakeWritten(), std::vector<MessageId>{7});
  EXPECT_EQ(pair.PeerReads(), (head + payload).left(int(sent)));
}

// Qt closes its descriptor when the connection ends, and the system may hand
// the number to the next file opened: the way writes through its own
// descriptor, to the connection or nowhere, and lets the connection end once
// it is closed itself.
TEST(DirectWay, NeverWritesToAFileThatTookTheClosedDescriptorsNumber) {
  SocketPair pair;
  DirectWay way;
  way.Open(pair.fds[0]);
  const int number = pair.fds[0];
  pair.CloseOurs();
  int reused[2] = {-1, -1};
  ASSERT_EQ(::pipe(reused), 0);
  ASSERT_EQ(::fcntl(reused[0], F_SETFL, O_NONBLOCK), 0);
  ASSERT_TRUE(reused[0] == number || reused[1] == number) << "the pipe did not take the number";

  EXPECT_EQ(way.Write({QByteArray("late")}, 8), 4);
  char byte = 0;
  EXPECT_EQ(::read(reused[0], &byte, 1), -1);  // nothing reached the pipe
  EXPECT_EQ(errno, EAGAIN);
  EXPECT_EQ(pair.PeerReads(), QByteArray("late"));
  EXPECT_EQ(pair.PeerEnd(), -1);  // still up: the way's descriptor holds it

  way.Close();
  EXPECT_EQ(pair.PeerEnd(), 0);
  ::close(reused[0]);
  ::close(reused[1]);
}

}  // namespace
}  // namespace CorvelTest
