// Client workers against the real server worker: registration, routing
// results and the counter, and a take-over by a new server.
#include <gtest/gtest.h>

#include <memory>

#include "ClientRig.h"
#include "ServerRig.h"
#include "TestSupport.h"

namespace CorvelTest {
namespace {

using namespace Kestro::Corvel;

// Connects rig and waits for its Connected and the Impl's handling of it.
bool Join(WorkerRig& rig) {
  rig.Connect();
  // The checks run in this order because each relies on the one before: the event comes first,
  // then the Impl sets connectedAt, and the empty operation finishes once the client thread is
  // free to run it.
  return rig.events.WaitFor("Connected", 5000) &&
         WaitUntil([&] { return rig.impl.connectedAt.load() != 0; }, 5000) &&
         rig.RunOnWorker([] {});
}

class ClientWithServer : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(host->StartAndWaitReady()); }
  std::unique_ptr<WorkerRig> Member(const QString& name) {
    return std::make_unique<WorkerRig>(0, context, name);
  }

  QString context = UniqueName();
  // Declared after context because its initializer reads that name; the members made by Member()
  // use the same name and so find this server.
  std::unique_ptr<ServerRig> host = std::make_unique<ServerRig>(context);
};

TEST_F(ClientWithServer, MembersRegisterAndTheCounterFollowsTheResults) {
  auto a = Member("a");
  ASSERT_TRUE(Join(*a));
  EXPECT_EQ(a->events.Texts(), QStringList({"MembersChanged [a] []", "Connected"}));
  auto b = Member("b");
  auto c = Member("c");
  ASSERT_TRUE(Join(*b));
  ASSERT_TRUE(Join(*c));
  // c joined last, so once a has seen this change its list holds all three names.
  ASSERT_TRUE(a->events.WaitFor("MembersChanged [c] []", 3000));
  EXPECT_EQ(a->worker->MembersCopy(), QVector<QByteArray>({"a", "b", "c"}));
  auto counter = [&] { return a->worker->SentWithoutResults(); };

  const MessageId single = a->worker->Enqueue("b", "one");
  a->SendPending();
  ASSERT_TRUE(b->events.WaitFor("GotMessage a: one", 3000));
  ASSERT_TRUE(a->events.WaitFor(GotResultText(single, Ok, ""), 3000));
  EXPECT_EQ(a->events.All().last().counter, 1);  // raised before the write, not yet lowered
  EXPECT_TRUE(WaitUntil([&] { return counter() == 0; }, 3000));

  const MessageId broadcast = a->worker->Enqueue("", "all");
  a->SendPending();
  ASSERT_TRUE(a->events.WaitForCount(GotResultText(broadcast, Ok, ""), 3, 3000));
  // One write raises the counter by one and three results lower it by three: 0 + 1 - 3 = -2. The
  // sender is a recipient of its own broadcast.
  EXPECT_TRUE(WaitUntil([&] { return counter() == -2; }, 3000));
  for (WorkerRig* member : {a.get(), b.get(), c.get()}) {
    EXPECT_TRUE(member->events.WaitFor("GotMessage a: all", 3000));
  }

  // These members run with flags 0, so a message to an absent name is written instead of held
  // back, and the server answers it.
  const MessageId absent = a->worker->Enqueue("z", "nobody");
  a->SendPending();
  EXPECT_TRUE(a->events.WaitFor(GotResultText(absent, NoRecipient, ""), 3000));
}

TEST_F(ClientWithServer, AfterTheHostEndedANewServerTakesOver) {
  auto a = Member("a");
  auto b = Member("b");
  ASSERT_TRUE(Join(*a));
  ASSERT_TRUE(Join(*b));
  ASSERT_TRUE(a->events.WaitFor("MembersChanged [b] []", 3000));

  host.reset();
  ASSERT_TRUE(a->events.WaitFor("Disconnected", 3000));
  ASSERT_TRUE(b->events.WaitFor("Disconnected", 3000));
  // Clearing here lets the later waits and text comparisons see the take-over alone.
  a->events.Clear();
  b->events.Clear();
  const MessageId queued = a->worker->Enqueue("b", "while away");

  host = std::make_unique<ServerRig>(context);
  ASSERT_TRUE(host->StartAndWaitReady());
  b->Connect();
  ASSERT_TRUE(b->events.WaitFor("Error", 5000));
  // b still held [a, b] from the old server and the new one lists b alone, so a is reported as
  // having quit.
  EXPECT_EQ(b->events.Texts(), QStringList({"MembersChanged [] [a]", "Error Can't read a packet"}));

  a->Connect();
  ASSERT_TRUE(a->events.WaitFor("Error", 5000));
  ASSERT_TRUE(a->events.WaitFor(GotResultText(queued, Ok, ""), 3000));
  const QStringList texts = a->events.Texts();
  // b is back already when a registers, so the new list has the same names as the old one and both
  // differences are empty.
  EXPECT_EQ(texts.mid(0, 2), QStringList({"MembersChanged [] []", "Error Can't read a packet"}));
  EXPECT_EQ(a->events.All().first().queueSize, 1);  // written after the member list
  EXPECT_TRUE(b->events.WaitFor("GotMessage a: while away", 3000));

  b->worker->Enqueue("a", "back");
  b->SendPending();
  EXPECT_TRUE(a->events.WaitFor("GotMessage b: back", 3000));
  EXPECT_EQ(a->events.Count("Connected") + b->events.Count("Connected"), 0);
}

}  // namespace
}  // namespace CorvelTest
