// The context frame: names, the registry, listener dispatch and its order.
#include "ContextImpl.h"
#include "Corvel.h"
#include "TestSupport.h"

#include <QCryptographicHash>
#include <QMetaMethod>
#include <QMetaType>
#include <QRegularExpression>

#include <gtest/gtest.h>

using namespace Kestro::Corvel;
using CorvelTest::LogCapture;
using CorvelTest::ScopedEnv;
using CorvelTest::UniqueName;

namespace {

QString ExpectedServerName(const QString& key) {
  return "kestro:corvel:" +
         QString::fromLatin1(QCryptographicHash::hash(key.toUtf8(), QCryptographicHash::Sha1).toHex());
}

}  // namespace

TEST(ServerName, IsPrefixAndSha1OfContextAtUser) {
  ScopedEnv user("USER", "alice");
  const QString name = Context::Impl::MakeServerName("abc");
  EXPECT_EQ(name.size(), 54);
  EXPECT_EQ(name, ExpectedServerName("abc@alice"));
  EXPECT_TRUE(name.mid(14).contains(QRegularExpression("^[0-9a-f]{40}$")));
}

TEST(ServerName, FallsBackToUsernameAndThenToNoUser) {
  struct Case {
    const char* user;
    bool unsetUser;
    const char* username;
    bool unsetUsername;
    const char* key;
  } cases[] = {
      {"", false, "bob", false, "c@bob"},
      {"", true, "bob", false, "c@bob"},
      {"alice", false, "bob", false, "c@alice"},
      {"", true, "", true, "c@"},
  };
  for (const Case& c : cases) {
    ScopedEnv user("USER", c.user, c.unsetUser);
    ScopedEnv username("USERNAME", c.username, c.unsetUsername);
    EXPECT_EQ(Context::Impl::MakeServerName("c"), ExpectedServerName(c.key)) << c.key;
  }
}

TEST(ServerName, TwoUsersTwoServersOneSemaphore) {
  QString first, second;
  {
    ScopedEnv user("USER", "alice");
    first = Context::Impl::MakeServerName("shared");
  }
  {
    ScopedEnv user("USER", "bob");
    second = Context::Impl::MakeServerName("shared");
  }
  EXPECT_NE(first, second);
  EXPECT_EQ(Context::Impl::MakeSemaphoreName("shared"), "kestro:corvel:semaphore:%1shared");
  EXPECT_EQ(Context::Impl::MakeSemaphoreName("abc"), "kestro:corvel:semaphore:%1abc");
}

TEST(PublicInterface, MetaObjectAndConstants) {
  EXPECT_EQ(Context::defaultWaitTimeout, 3000);
  const QMetaObject& meta = Context::staticMetaObject;
  EXPECT_STREQ(meta.className(), "Kestro::Corvel::Context");
  ASSERT_EQ(meta.methodCount() - meta.methodOffset(), 4);
  const char* signatures[] = {"GotMessage(QString,QByteArray)",
                              "GotResult(Kestro::Corvel::MessageId,Kestro::Corvel::ErrorCode,QString)",
                              "MemberJoined(QString)", "MemberQuit(QString)"};
  for (int i = 0; i < 4; ++i) {
    const QMetaMethod method = meta.method(meta.methodOffset() + i);
    EXPECT_EQ(method.methodType(), QMetaMethod::Signal);
    EXPECT_EQ(QByteArray(method.methodSignature()), QByteArray(signatures[i]));
  }
  EXPECT_STREQ(Context::Impl::staticMetaObject.className(), "Kestro::Corvel::Context::Impl");
  EXPECT_EQ(Context::NoServer, 1);
  EXPECT_EQ(Context::WaitForRecipient, 2);
  EXPECT_EQ(sizeof(ErrorCode), 4u);
}

TEST(PublicInterface, MetaTypesRegisteredByConstruction) {
  const QString context = UniqueName();
  Context ctx(context, "a", nullptr, Context::NoServer);
  EXPECT_NE(QMetaType::type("Kestro::Corvel::ErrorCode"), 0);
  EXPECT_EQ(QMetaType::type("Kestro::Corvel::MessageId"), QMetaType::LongLong);
}
