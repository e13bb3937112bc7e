// The member's storage for large payloads: a buffer handed to the listener is
// read into again only once nobody holds it, is let go of when idle, and a new
// one is advised onto huge pages; a payload read into a spare is the same
// message as one read into new storage.
#include <gtest/gtest.h>

#include <QBuffer>
#include <QFile>
#include <QObject>
#include <memory>
#include <utility>

#include "PayloadSpares.h"
#include "Protocol.h"
#include "ProtocolTestUtil.h"

using namespace Kestro::Corvel;
using namespace CorvelTest;

namespace {

constexpr int mib = 1 << 20;

QByteArray Filled(int size, char byte) {
  QByteArray bytes = NewLargeBuffer(size);
  bytes.fill(byte);
  return bytes;
}

// The VmFlags line of the mapping that holds address, from /proc/self/smaps.
QByteArray VmFlagsAt(const void* address) {
  QFile smaps(QStringLiteral("/proc/self/smaps"));
  if (!smaps.open(QIODevice::ReadOnly)) return QByteArray();
  const quintptr at = quintptr(address);
  bool inside = false;
  for (QByteArray line = smaps.readLine(); !line.isEmpty(); line = smaps.readLine()) {
    const int dash = line.indexOf('-'), space = line.indexOf(' ');
    if (dash > 0 && space > dash && !line.startsWith("VmFlags")) {
      bool ok1 = false, ok2 = false;
      const quintptr from = line.left(dash).toULongLong(&ok1, 16);
      const quintptr to = line.mid(dash + 1, space - dash - 1).toULongLong(&ok2, 16);
      if (ok1 && ok2) inside = from <= at && at < to;
    }
    if (inside && line.startsWith("VmFlags:")) return line.trimmed();
  }
  return QByteArray();
}

TEST(PayloadSpares, TakesBackOnlyStorageNobodyElseHolds) {
  const struct {
    const char* name;
    int keptSize, takeSize;
    bool listenerHolds, reused;
  } cases[] = {
      {"let go, the same size", 3 * mib, 3 * mib, false, true},
      {"let go, a smaller one", 3 * mib, 2 * mib, false, true},
      {"still held by the listener", 3 * mib, 3 * mib, true, false},
      {"one byte too small", 3 * mib, 3 * mib + 1, false, false},
      {"far too large", 3 * mib, mib, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QObject owner;
    PayloadSpares spares(&owner);
    QByteArray payload = Filled(c.keptSize, 'k');
    const char* storage = payload.constData();
    spares.Keep(payload);
    const QByteArray held = c.listenerHolds ? payload : QByteArray();
    payload = QByteArray();  // the listener returned
    QByteArray taken = spares.Take(c.takeSize);
    ASSERT_EQ(taken.size(), c.takeSize);
    EXPECT_EQ(taken.constData() == storage, c.reused);
    taken.fill('t');
    if (c.listenerHolds) {
      EXPECT_TRUE(held == Filled(c.keptSize, 'k')) << "a held payload changed";
    }
  }
}

TEST(PayloadSpares, KeepsTheTwoNewestLargeOnesAndLetsGoOfThemWhenIdle) {
  QObject owner;
  PayloadSpares spares(&owner);
  const QByteArray first = Filled(mib, '1'), second = Filled(mib, '2'), third = Filled(mib, '3');
  for (const QByteArray* payload : {&first, &second, &third}) spares.Keep(*payload);
  EXPECT_TRUE(first.isDetached()) << "the oldest is still kept";
  EXPECT_FALSE(second.isDetached());
  EXPECT_FALSE(third.isDetached());
  EXPECT_EQ(spares.Kept(), 2);
  const QByteArray small = Filled(PayloadSpares::minBytes - 1, 's');
  spares.Keep(small);
  EXPECT_TRUE(small.isDetached()) << "a payload the allocator reuses well is kept";
  EXPECT_FALSE(second.isDetached());
  EXPECT_TRUE(WaitUntil([&] { return second.isDetached() && third.isDetached(); },
                        20 * PayloadSpares::idleReleaseMs));
  EXPECT_EQ(spares.Kept(), 0);
}

TEST(PayloadSpares, ANewLargeBufferIsAdvisedOntoHugePages) {
  if (!QFile::exists(QStringLiteral("/sys/kernel/mm/transparent_hugepage/enabled")))
    GTEST_SKIP() << "no transparent huge pages on this system";
  const QByteArray buffer = NewLargeBuffer(16 * mib);
  const QByteArray flags = VmFlagsAt(buffer.constData() + 8 * mib);
  ASSERT_FALSE(flags.isEmpty());
  EXPECT_TRUE(flags.split(' ').contains("hg")) << flags.constData();
}

// The same message whether it is read into new storage or into a spare that
// held another payload before; the spare's storage is the message's.
TEST(PayloadSpares, APayloadReadIntoASpareIsTheMessageThatCame) {
  const QByteArray bytes = Message("sender", RandomBytes(3 * mib, 21));
  QByteArray reference = bytes;
  QBuffer device(&reference);
  device.open(QIODevice::ReadOnly);
  MessageBody expected;
  ASSERT_TRUE(IsValid(ReadPacket(&device, &expected)));

  QObject owner;
  PayloadSpares spares(&owner);
  QByteArray before = Filled(3 * mib + 100, 'o');
  const char* storage = before.constData();
  spares.Keep(before);
  before = QByteArray();
  SocketPair pair;
  ASSERT_TRUE(pair.Ok());
  MessageBody split;
  {
    DelayedWriter writer(pair.writer.socketDescriptor(), {bytes}, 1);
    ASSERT_TRUE(IsValid(ReadPacket(pair.reader, &split, &spares)));
  }
  EXPECT_EQ(split.message.constData(), storage);
  EXPECT_TRUE(split.message == expected.message);
  EXPECT_EQ(split.clientName, expected.clientName);
  EXPECT_EQ(split.msgId, expected.msgId);
}

}  // namespace
