// The bound of a message queued while there is no connection, at its real
// value: the public Context::queueWaitWithoutConnection.
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QVector>
#include <utility>

#include "Corvel.h"
#include "TestSupport.h"

using namespace Kestro::Corvel;
using CorvelTest::UniqueName;
using CorvelTest::WaitUntil;

namespace {

// Queues two messages on a member that may not host and has no server to join, then checks that
// both end in NotSent, in the order said and no sooner than the bound.
constexpr int longWaitMs = 10000;

}  // namespace

TEST(Sending, QueuedWithoutAConnectionEndsInNotSentAfterTheBound) {
  Context alone(UniqueName(), "n", nullptr, Context::NoServer);
  QVector<std::pair<MessageId, ErrorCode>> results;
  QObject::connect(&alone, &Context::GotResult, [&](MessageId id, ErrorCode code, const QString&) {
    results.append({id, code});
  });
  QElapsedTimer clock;
  // Runs from before the first Say, so the measured time can't come out shorter than either
  // message's wait.
  clock.start();
  const MessageId first = alone.Say("x", "1");
  const MessageId second = alone.Say("2");
  ASSERT_TRUE(WaitUntil([&] { return results.size() == 2; },
                        Context::queueWaitWithoutConnection + longWaitMs));
  EXPECT_GE(clock.elapsed(), Context::queueWaitWithoutConnection);
  EXPECT_EQ(results[0], std::make_pair(first, NotSent));
  EXPECT_EQ(results[1], std::make_pair(second, NotSent));
  // NotSent settles a message too, so this wait succeeds although nothing was delivered.
  EXPECT_TRUE(alone.WaitForAllMessagesSent(longWaitMs));
  EXPECT_FALSE(alone.HasGivenUp());
}
