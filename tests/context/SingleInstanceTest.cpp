// SingleInstance within one process: the claim decides, not timing; what a
// later start sends reaches the primary; the claim passes on when the
// primary goes; a start that cannot use the claim files counts itself the
// primary. (Separate processes: tests/packaging/single_instance.sh.)
#include <gtest/gtest.h>

#include <QDir>
#include <memory>
#include <vector>

#include "ContextImpl.h"
#include "Platform.h"
#include "SingleInstance.h"
#include "TestSupport.h"

using namespace Kestro::Corvel;
using namespace CorvelTest;

namespace {

QString ClaimPath(const QString& name) {
  return SocketPath(Context::Impl::MakeServerName(name)) + ".primary";
}

// Every message a SingleInstance hands on, in order.
struct Received {
  explicit Received(SingleInstance& instance) {
    QObject::connect(&instance, &SingleInstance::MessageReceived,
                     [this](const QByteArray& message) { messages.push_back(message); });
  }
  std::vector<QByteArray> messages;
};

TEST(SingleInstance, OnePrimaryAndEveryLaterStartReachesIt) {
  const QString name = UniqueName("single");
  SingleInstance primary(name);
  Received received(primary);
  ASSERT_TRUE(primary.IsPrimary());
  std::vector<std::unique_ptr<SingleInstance>> later;
  for (int i = 0; i < 3; ++i) {
    later.push_back(std::make_unique<SingleInstance>(name));
    EXPECT_FALSE(later.back()->IsPrimary()) << "start " << i;
  }
  for (int i = 0; i < 3; ++i)
    EXPECT_TRUE(later[size_t(i)]->SendToPrimary(QByteArray("from ") + QByteArray::number(i)));
  ASSERT_TRUE(WaitUntil([&] { return received.messages.size() == 3; }, 10000));
  EXPECT_EQ(received.messages, (std::vector<QByteArray>{"from 0", "from 1", "from 2"}));
  // Bytes pass as they are: empty, NUL bytes, not UTF-8.
  const QByteArray odd("\0\xff\n", 3);
  EXPECT_TRUE(later[0]->SendToPrimary(odd));
  EXPECT_TRUE(later[0]->SendToPrimary(QByteArray()));
  ASSERT_TRUE(WaitUntil([&] { return received.messages.size() == 5; }, 10000));
  EXPECT_EQ(received.messages[3], odd);
  EXPECT_EQ(received.messages[4], QByteArray());
}

TEST(SingleInstance, ThePrimaryCanSendToItself) {
  SingleInstance primary(UniqueName("single"));
  Received received(primary);
  ASSERT_TRUE(primary.IsPrimary());
  EXPECT_TRUE(primary.SendToPrimary("to me"));
  ASSERT_TRUE(WaitUntil([&] { return !received.messages.empty(); }, 10000));
  EXPECT_EQ(received.messages, std::vector<QByteArray>{"to me"});
}

TEST(SingleInstance, TheNextStartAfterThePrimaryIsThePrimary) {
  const QString name = UniqueName("single");
  auto first = std::make_unique<SingleInstance>(name);
  ASSERT_TRUE(first->IsPrimary());
  SingleInstance orphan(name);
  ASSERT_FALSE(orphan.IsPrimary());
  first.reset();

  SingleInstance next(name);
  Received received(next);
  EXPECT_TRUE(next.IsPrimary());
  EXPECT_FALSE(orphan.IsPrimary()) << "decided once, at construction";
  SingleInstance later(name);
  EXPECT_FALSE(later.IsPrimary());
  EXPECT_TRUE(later.SendToPrimary("to the next"));
  ASSERT_TRUE(WaitUntil([&] { return !received.messages.empty(); }, 10000));
  EXPECT_EQ(received.messages, std::vector<QByteArray>{"to the next"});
  // Its primary is gone, and the one after it has another name.
  EXPECT_FALSE(orphan.SendToPrimary("to the gone", 300));
}

TEST(SingleInstance, AStartThatCannotUseTheClaimCountsItselfThePrimary) {
  const QString name = UniqueName("single");
  ASSERT_TRUE(QDir().mkpath(ClaimPath(name)));  // a folder where the claim file goes
  LogCapture log;
  SingleInstance one(name);
  SingleInstance two(name);
  EXPECT_TRUE(one.IsPrimary());
  EXPECT_TRUE(two.IsPrimary());
  EXPECT_EQ(log.Count("Can't tell whether another instance of " + name.toStdString() + " runs",
                      google::GLOG_ERROR),
            2);
}

}  // namespace
