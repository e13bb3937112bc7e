// Registration: the first packet of a connection names the member; the server
// answers every join with a STATUS to every member.
#include <gtest/gtest.h>

#include <QLocalSocket>

#include "ServerRig.h"
#include "TestSupport.h"

namespace CorvelTest {
namespace {

using namespace Kestro::Corvel;

// Runs a started server on a socket path of its own for each test and lets raw members connect,
// send a first packet and read back lines such as "STATUS a,b". What the server decided is read
// from three places: the lines a member receives, the state of its socket, and the captured log.
// Members share the one rig, and reading a member's expected lines in turn also makes the test
// wait until the server has handled the step before.
class ServerRegistration : public ::testing::Test {
 protected:
  void SetUp() override {
    rig.Start();
    // A fatal failure here keeps the test body from running, so no test meets a server that isn't
    // ready.
    ASSERT_TRUE(rig.WaitReady());
  }

  // Declared before the rig, so it is built first and destroyed last: lines logged while the rig
  // comes up or goes down are captured too.
  LogCapture log;
  ServerRig rig{UniqueName("reg")};
};

// The joins come as b, a, ab, so neither join order nor its reverse would give the expected
// a,ab,b.
TEST_F(ServerRegistration, EveryJoinSendsTheTableInByteOrderToEveryMember) {
  RawMember b(rig, "b"), a(rig, "a"), ab(rig, "ab");
  ASSERT_TRUE(b.ConnectAndRegister());
  EXPECT_EQ(b.NextLine(), "STATUS b");
  ASSERT_TRUE(a.ConnectAndRegister());
  EXPECT_EQ(a.NextLine(), "STATUS a,b");
  EXPECT_EQ(b.NextLine(), "STATUS a,b");
  ASSERT_TRUE(ab.ConnectAndRegister());
  for (RawMember* member : {&a, &ab, &b}) EXPECT_EQ(member->NextLine(), "STATUS a,ab,b");
  EXPECT_EQ(rig.ClientNames(), QStringList({"a", "ab", "b"}));
  EXPECT_TRUE(log.Has("The client ab has been added into the server client list (context " +
                          rig.contextName.toStdString() + ")",
                      google::GLOG_INFO));
  // Three joins gave b three lists, a two and ab one; a list sent twice would show here.
  for (RawMember* member : {&a, &ab, &b}) EXPECT_TRUE(member->Quiet());
}

TEST_F(ServerRegistration, EmptyNameIsAMemberLikeAnyOther) {
  RawMember nameless(rig, ""), a(rig, "a");
  ASSERT_TRUE(nameless.ConnectAndRegister());
  EXPECT_EQ(nameless.NextLine(), "STATUS ");
  ASSERT_TRUE(a.ConnectAndRegister());
  // The empty name sorts before "a", hence the leading comma.
  EXPECT_EQ(nameless.NextLine(), "STATUS ,a");
  EXPECT_EQ(a.NextLine(), "STATUS ,a");
  // An empty recipient means every member, so only a broadcast reaches it.
  a.Say(3, "", "hi");
  EXPECT_EQ(nameless.NextLine(), "MESSAGE 0 a hi");
}

TEST_F(ServerRegistration, TakenNameWithALiveSocketIsRefused) {
  RawMember first(rig, "a"), second(rig, "a");
  ASSERT_TRUE(first.ConnectAndRegister());
  EXPECT_EQ(first.NextLine(), "STATUS a");
  // True only means that the registration went out; the refusal shows afterwards, as a disconnect.
  ASSERT_TRUE(second.ConnectAndRegister());
  EXPECT_TRUE(second.socket->waitForDisconnected(5000));
  EXPECT_TRUE(log.Has("The client with the name \"a\" has alredy connected", google::GLOG_ERROR));
  EXPECT_EQ(second.NextLine(100), "(none)");
  // The first member keeps its entry and hears nothing of the refusal.
  EXPECT_TRUE(first.Quiet());
  first.Say(1, "a", "still here");
  EXPECT_EQ(first.NextLine(), "MESSAGE 0 a still here");
  EXPECT_EQ(first.NextLine(), "RESULT 1 OK");
}

TEST_F(ServerRegistration, NameWhoseConnectionDroppedIsAcceptedAgain) {
  RawMember a(rig, "a"), b(rig, "b");
  ASSERT_TRUE(a.ConnectAndRegister());
  EXPECT_EQ(a.NextLine(), "STATUS a");
  ASSERT_TRUE(b.ConnectAndRegister());
  EXPECT_EQ(a.NextLine(), "STATUS a,b");
  EXPECT_EQ(b.NextLine(), "STATUS a,b");
  a.socket->disconnectFromServer();
  // Waiting for this list matters: before it, the old entry could still hold the name when the
  // next connection asks for it.
  EXPECT_EQ(b.NextLine(), "STATUS b");  // the clean-up after a's loss

  RawMember again(rig, "a");
  ASSERT_TRUE(again.ConnectAndRegister());
  EXPECT_EQ(again.NextLine(), "STATUS a,b");
  EXPECT_EQ(b.NextLine(), "STATUS a,b");
  EXPECT_FALSE(log.Has("The client with the name"));
}

TEST_F(ServerRegistration, StrangeRegistrationIsLoggedAndStillRegisters) {
  RawMember a(rig, "a");
  ASSERT_TRUE(a.Connect());
  // The name is taken from the message text, "a"; the id 5 and the recipient "x" only cause the
  // warning.
  a.Say(5, "x", "a");
  EXPECT_EQ(a.NextLine(), "STATUS a");
  EXPECT_TRUE(
      log.Has("Something strange with the initial message (MESSAGE ID: 5; RECIPIENT NAME: \"x\"; "
              "MESSAGE: \"a\")",
              google::GLOG_WARNING));
}

TEST_F(ServerRegistration, FirstPacketThatIsNotAMessageLeavesTheConnectionOpenAndUnregistered) {
  RawMember stranger(rig, "s"), a(rig, "a");
  ASSERT_TRUE(stranger.Connect());
  stranger.Send(MakePacket(stranger.contextName, commandStatus, MakeStatusBody({"s"})));
  // Waits until the server has dealt with the stranger's packet, so that a's join below surely
  // comes after it.
  ASSERT_TRUE(log.WaitFor("Got the command STATUS (expected: MESSAGE)", 5000, google::GLOG_ERROR));
  ASSERT_TRUE(a.ConnectAndRegister());
  EXPECT_EQ(a.NextLine(), "STATUS a");
  EXPECT_TRUE(stranger.Quiet());
  EXPECT_EQ(stranger.socket->state(), QLocalSocket::ConnectedState);
  // Later packets on it are never read.
  stranger.Register();
  // Had this registration been read, a new list naming both a and s would have arrived.
  EXPECT_TRUE(stranger.Quiet());
  EXPECT_EQ(rig.ClientNames(), QStringList({"a"}));
}

TEST_F(ServerRegistration, UnreadableFirstPacketClosesTheConnection) {
  RawMember damaged(rig, "d");
  ASSERT_TRUE(damaged.Connect());
  QByteArray packet =
      MakePacket(damaged.contextName, commandMessage, MakeMessageBody(0, QByteArray(), "d"));
  packet[packet.size() - 1] = 'X';  // breaks the body checksum
  damaged.Send(packet);
  EXPECT_TRUE(damaged.socket->waitForDisconnected(5000));
  EXPECT_TRUE(log.Has("Can't read a packet", google::GLOG_ERROR));
  EXPECT_TRUE(rig.ClientNames().isEmpty());
}

// A peer that leaves before saying a word (the liveness probe of another
// server start does that) is dropped without error lines.
TEST_F(ServerRegistration, SilentPeerThatLeftIsDroppedQuietly) {
  RawMember probe(rig, "p"), a(rig, "a");
  ASSERT_TRUE(probe.Connect());
  probe.socket->abort();
  ASSERT_TRUE(a.ConnectAndRegister());
  EXPECT_EQ(a.NextLine(), "STATUS a");
  EXPECT_EQ(log.Count("", google::GLOG_ERROR), 0);
}

TEST_F(ServerRegistration, DeletingTheWorkerClosesEveryMember) {
  RawMember a(rig, "a"), b(rig, "b");
  ASSERT_TRUE(a.ConnectAndRegister());
  ASSERT_TRUE(b.ConnectAndRegister());
  // The deletion runs in the event loop of the thread the worker lives in, not in this call, so
  // the members have to wait for its effect.
  rig.worker->deleteLater();
  // The state is looked at first because waitForDisconnected returns false for a socket that is
  // already unconnected.
  EXPECT_TRUE(a.socket->state() == QLocalSocket::UnconnectedState ||
              a.socket->waitForDisconnected(5000));
  EXPECT_TRUE(b.socket->state() == QLocalSocket::UnconnectedState ||
              b.socket->waitForDisconnected(5000));
}

}  // namespace
}  // namespace CorvelTest
