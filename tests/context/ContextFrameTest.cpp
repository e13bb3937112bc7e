// The context frame: names, the registry, listener dispatch and its order.
#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QMetaMethod>
#include <QMetaType>
#include <QRegularExpression>
#include <utility>

#include "ContextImpl.h"
#include "Corvel.h"
#include "TestSupport.h"

using namespace Kestro::Corvel;
using CorvelTest::LogCapture;
using CorvelTest::ScopedEnv;
using CorvelTest::UniqueName;

namespace {

// Builds the expected name independently of MakeServerName: the fixed prefix followed by the
// lower-case hex SHA-1 of the key's UTF-8 bytes. The caller passes the whole key, user part
// included, such as "abc@alice", because nothing is appended here.
QString ExpectedServerName(const QString& key) {
  return "kestro:corvel:" +
         QString::fromLatin1(
             QCryptographicHash::hash(key.toUtf8(), QCryptographicHash::Sha1).toHex());
}

// The id Qt's registry knows a type name by (0: unknown).
int MetaTypeId(const char* name) {
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
  // An unknown name gives an invalid QMetaType whose id() is 0, so both branches report "unknown"
  // the same way.
  return QMetaType::fromName(name).id();
#else
  return QMetaType::type(name);
#endif
}

}  // namespace

TEST(ServerName, IsPrefixAndSha1OfContextAtUser) {
  ScopedEnv user("USER", "alice");
  const QString name = Context::Impl::MakeServerName("abc");
  // The prefix "kestro:corvel:" has 14 characters and a SHA-1 in hex has 40, which gives 54. The
  // mid(14) below cuts at the same boundary.
  EXPECT_EQ(name.size(), 54);
  EXPECT_EQ(name, ExpectedServerName("abc@alice"));
  EXPECT_TRUE(name.mid(14).contains(QRegularExpression("^[0-9a-f]{40}$")));
}

TEST(ServerName, FallsBackToUsernameAndThenToNoUser) {
  // Each row pairs the two variables with the key that must be hashed. An empty USER and an unset
  // one both fall through to USERNAME, a filled USER wins over USERNAME, and with neither the key
  // ends in a bare "@".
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
    // Both variables are controlled in every row, since a value left over from the machine running
    // the test could otherwise decide which name is picked.
    ScopedEnv user("USER", c.user, c.unsetUser);
    ScopedEnv username("USERNAME", c.username, c.unsetUsername);
    EXPECT_EQ(Context::Impl::MakeServerName("c"), ExpectedServerName(c.key)) << c.key;
  }
}

TEST(ServerName, TwoUsersTwoServersOneSemaphore) {
  // Declared outside the blocks so that both names outlive the environment scope they were made in
  // and can be compared afterwards.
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
  EXPECT_EQ(Context::queueWaitWithoutConnection, 30000);
  const QMetaObject& meta = Context::staticMetaObject;
  EXPECT_STREQ(meta.className(), "Kestro::Corvel::Context");
  // methodOffset() skips the methods inherited from QObject, leaving those Context declares
  // itself. This is an ASSERT because the loop below indexes exactly five of them. A new signal,
  // slot or invokable method changes the count.
  ASSERT_EQ(meta.methodCount() - meta.methodOffset(), 5);
  const char* signatures[] = {
      "GotMessage(QString,QByteArray)",
      "GotResult(Kestro::Corvel::MessageId,Kestro::Corvel::ErrorCode,QString)",
      "MemberJoined(QString)", "MemberQuit(QString)", "GaveUp(QString)"};
  // The meta-object numbers signals in declaration order, so reordering them in the class fails
  // here just as a changed parameter type does.
  for (int i = 0; i < 5; ++i) {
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
  // Must come before the lookups: the names are expected to be known as a result of constructing a
  // Context.
  Context ctx(context, "a", nullptr, Context::NoServer);
  EXPECT_NE(MetaTypeId("Kestro::Corvel::ErrorCode"), 0);
  // MessageId resolves to the built-in 64-bit integer type and not to a type id of its own.
  EXPECT_EQ(MetaTypeId("Kestro::Corvel::MessageId"), QMetaType::LongLong);
}

namespace {

// Records every callback as one line, tagged with the listener's name.
class RecordingListener : public Listener {
 public:
  // The log is borrowed, not owned, so the QStringList has to outlive the listener. Several
  // listeners share one log, which is what makes their relative order visible.
  RecordingListener(QString tag, QStringList* log) : tag(std::move(tag)), log(log) {}
  void OnMessage(const QString& from, const QByteArray& what) override {
    log->append(tag + ":message:" + from + ":" + QString::fromUtf8(what));
    // One-shot, and moved out first: the action may replace it.
    if (auto action = std::exchange(onMessage, nullptr)) action();
  }
  // The code is written as its number and the text is dropped, so result 7 with NoRecipient reads
  // "A:result:7:4".
  void OnResult(MessageId msgId, ErrorCode errorCode, const QString&) override {
    log->append(QString("%1:result:%2:%3").arg(tag).arg(msgId).arg(errorCode));
  }
  void OnNewMember(const QString& who) override { log->append(tag + ":joined:" + who); }
  void OnMemberQuit(const QString& who) override { log->append(tag + ":quit:" + who); }

  std::function<void()> onMessage;  // runs at the next message only

 private:
  QString tag;
  QStringList* log;
};

// A Context that stays off the wire (no server may start, none exists).
std::unique_ptr<Context> QuietContext(const std::shared_ptr<Listener>& listener = nullptr) {
  // A fresh context name for each call keeps these Contexts from being refused as duplicates of
  // one another.
  return std::make_unique<Context>(UniqueName(), "a", listener, Context::NoServer);
}

// Listeners A, B and C registered in this order on a quiet Context.
struct ThreeListeners : ::testing::Test {
  // Member order matters: the log must exist before the listeners take its address, and A before
  // ctx is built with it. Destruction runs in reverse, so the Context goes first and the log last.
  QStringList log;
  std::shared_ptr<RecordingListener> a = std::make_shared<RecordingListener>("A", &log);
  std::shared_ptr<RecordingListener> b = std::make_shared<RecordingListener>("B", &log);
  std::shared_ptr<RecordingListener> c = std::make_shared<RecordingListener>("C", &log);
  // A is registered through the constructor and the others by Listen in SetUp, so the tests cover
  // both routes in one sequence.
  std::unique_ptr<Context> ctx = QuietContext(a);
  void SetUp() override {
    ctx->Listen(b);
    ctx->Listen(c);
  }
};

}  // namespace

TEST_F(ThreeListeners, RegistrationOrderDeadListenersDroppedAndDuplicatesCalledTwice) {
  ctx->Listen(c);
  // A null listener must be accepted quietly: it adds no line to the log and does not stop the
  // dispatch.
  ctx->Listen(nullptr);

  emit ctx->GotMessage("x", "1");
  EXPECT_EQ(log, QStringList({"A:message:x:1", "B:message:x:1", "C:message:x:1", "C:message:x:1"}));

  log.clear();
  // This drops the last owner of B. Its absence from the next log shows that registration does not
  // keep a listener alive.
  b.reset();
  emit ctx->GotMessage("x", "2");
  EXPECT_EQ(log, QStringList({"A:message:x:2", "C:message:x:2", "C:message:x:2"}));
}

TEST(ListenerDispatch, ListenersRunBeforeHostSlotsForMessagesAndResults) {
  QStringList log;
  auto a = std::make_shared<RecordingListener>("A", &log);
  auto ctx = QuietContext(a);
  QObject::connect(ctx.get(), &Context::GotMessage, [&] { log.append("slot:message"); });
  QObject::connect(ctx.get(), &Context::GotResult, [&] { log.append("slot:result"); });
  emit ctx->GotMessage("x", "m");
  emit ctx->GotResult(7, NoRecipient, QString());
  EXPECT_EQ(log, QStringList({"A:message:x:m", "slot:message", "A:result:7:4", "slot:result"}));
}

TEST(ListenerDispatch, ListenerAddedDuringDispatchHearsOnlyLaterEvents) {
  QStringList log;
  auto late = std::make_shared<RecordingListener>("L", &log);
  auto a = std::make_shared<RecordingListener>("A", &log);
  auto ctx = QuietContext(a);
  // Listen is called while the dispatch of message 1 is still running. L must miss that message
  // and hear message 2, so a growing list may neither extend nor upset the walk in progress.
  a->onMessage = [&] { ctx->Listen(late); };
  emit ctx->GotMessage("x", "1");
  emit ctx->GotMessage("x", "2");
  EXPECT_EQ(log, QStringList({"A:message:x:1", "A:message:x:2", "L:message:x:2"}));
}

TEST_F(ThreeListeners, NestedDispatchFromACallbackReachesEveryoneAndKeepsTheOuterWalk) {
  // B's callback starts a nested event (as a wait inside a callback would) and
  // drops C's last owner meanwhile.
  b->onMessage = [&] {
    // The inner message reaches B again, but B's action was emptied before it ran, so it does not
    // recurse.
    emit ctx->GotMessage("y", "inner");
    // C is released after the inner dispatch and before the outer one gets to it. C therefore logs
    // "inner" but not "outer", and the outer walk has to cope with an entry that died under it.
    c.reset();
  };
  emit ctx->GotMessage("x", "outer");
  EXPECT_EQ(log, QStringList({"A:message:x:outer", "B:message:x:outer", "A:message:y:inner",
                              "B:message:y:inner", "C:message:y:inner"}));
  log.clear();
  emit ctx->GotMessage("z", "next");
  EXPECT_EQ(log, QStringList({"A:message:z:next", "B:message:z:next"}));
}

TEST(ListenerDispatch, MemberChangesQuitsFirstSignalBeforeListenersThenReadyForSending) {
  QStringList log;
  auto ctx = QuietContext();
  // A second Impl is driven directly, with the quiet Context as its host. That Context has no
  // listener of its own, so the listener lines come from this Impl while the signals appear on
  // ctx.
  Context::Impl impl(ctx.get(), UniqueName(), "observer", Context::NoServer);
  auto a = std::make_shared<RecordingListener>("A", &log);
  auto b = std::make_shared<RecordingListener>("B", &log);
  impl.pendingListeners = {a, b};
  QObject::connect(ctx.get(), &Context::MemberQuit,
                   [&](const QString& who) { log.append("signal:quit:" + who); });
  QObject::connect(ctx.get(), &Context::MemberJoined,
                   [&](const QString& who) { log.append("signal:joined:" + who); });
  QObject::connect(&impl, &Context::Impl::ReadyForSending, [&] { log.append("ready"); });

  // Joined names are the first argument and departed names the second, yet the departures must be
  // reported first. For each name the signal precedes both listeners, and "ready" follows once
  // after all names.
  impl.OnMembersChanged({"c"}, {"a", "b"});
  EXPECT_EQ(log, QStringList({"signal:quit:a", "A:quit:a", "B:quit:a", "signal:quit:b", "A:quit:b",
                              "B:quit:b", "signal:joined:c", "A:joined:c", "B:joined:c", "ready"}));
  log.clear();
  impl.OnMembersChanged({}, {});
  // An empty change still announces readiness, so code waiting on that signal is not left hanging
  // when no name differs.
  EXPECT_EQ(log, QStringList({"ready"}));
}

TEST(ListenerDispatch, ResultWithoutClientWorkerReachesListenersOnly) {
  QStringList log;
  // With a null host there is no Context to emit on, so result handling must work without one.
  Context::Impl impl(nullptr, UniqueName(), "a", 0);
  auto a = std::make_shared<RecordingListener>("A", &log);
  impl.pendingListeners = {a};
  impl.OnGotResult(3, Ok, QString());
  EXPECT_EQ(log, QStringList({"A:result:3:0"}));
  EXPECT_TRUE(impl.clientWorker.isNull());
}

TEST(Registry, SamePairRefusedOtherClientNameAccepted) {
  LogCapture logs;
  const QString context = UniqueName();
  // Held by pointer so that the pair can be released in the middle of the test.
  auto first = std::make_unique<Context>(context, "a", nullptr, Context::NoServer);
  {
    Context second(context, "a", nullptr, Context::NoServer);
    const std::string refused =
        "The context name " + context.toStdString() + " is already in use with the client name a";
    // Has to be an ASSERT, because front() below is undefined on an empty list.
    ASSERT_EQ(logs.Count(refused, google::GLOG_ERROR), 1);
    const auto line = logs.Matching(refused).front();
    EXPECT_EQ(line.file, "App/IPC/Corvel/Corvel.cpp");
    EXPECT_EQ(line.baseName, "Corvel.cpp");

    // A refused Context is inert but safe to use, and says it gave up.
    EXPECT_TRUE(second.HasGivenUp());
    QStringList reasons;
    QObject::connect(&second, &Context::GaveUp, [&](const QString& reason) { reasons << reason; });
    // The connection is made after construction, so the reason must be delivered later and not
    // from within the constructor, where no slot could have heard it.
    ASSERT_TRUE(CorvelTest::WaitUntil([&] { return !reasons.isEmpty(); }, 5000));
    EXPECT_EQ(reasons, QStringList({"The Context was refused: its name was refused at start-up"}));
    // Zero marks a message that was not accepted; accepted ones are numbered from 1.
    EXPECT_EQ(second.Say("b", "x"), 0);
    EXPECT_TRUE(logs.Has("Can't send a message: the client a", google::GLOG_ERROR));
    EXPECT_TRUE(second.WaitForAllMessagesSent(0));
    EXPECT_TRUE(second.WaitForAllMessagesSentIgnoringResults(-1));
    EXPECT_FALSE(second.WaitMember("a", 0));
    // The name "a" is in use by the first Context, but the refused one does not see it as a
    // member.
    EXPECT_FALSE(second.HasMember("a"));
    EXPECT_TRUE(second.Members().isEmpty());
  }
  // The refused one released nothing: the pair is still held by the first.
  logs.Clear();
  { Context third(context, "a", nullptr, Context::NoServer); }
  EXPECT_EQ(logs.Count("The context name " + context.toStdString()), 1);

  logs.Clear();
  // Only the combination of context and client name is exclusive, so "b" fits beside "a" in the
  // same context.
  Context other(context, "b", nullptr, Context::NoServer);
  EXPECT_FALSE(logs.Has("The context name "));

  // Once the holder is gone the pair can be claimed again.
  first.reset();
  logs.Clear();
  Context again(context, "a", nullptr, Context::NoServer);
  EXPECT_FALSE(logs.Has("The context name "));
}

TEST(Registry, FirstSayReturnsOneBeforeAnyConnection) {
  auto ctx = QuietContext();
  // Ids are handed out when Say is called, without waiting for a connection. The form without a
  // recipient and the one with a null recipient draw from the same sequence.
  EXPECT_EQ(ctx->Say("b", "x"), 1);
  EXPECT_EQ(ctx->Say("y"), 2);
  EXPECT_EQ(ctx->Say(QString(), "z"), 3);
  EXPECT_TRUE(ctx->Members().isEmpty());
  // Even the client's own name is not listed as a member before it has connected.
  EXPECT_FALSE(ctx->HasMember("a"));
}
