// Environments no context can work in: each is found at construction, told
// once at ERROR, and leaves an inert Context behind, as a refused pair does.
#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <functional>
#include <memory>

#include "ContextImpl.h"
#include "Corvel.h"
#include "Protocol.h"
#include "ShrunkWaits.h"
#include "TestSupport.h"

using namespace Kestro::Corvel;
using namespace CorvelTest;

namespace {

// Longest context name a packet header holds: the header also carries the
// two length fields, the longest command word, the body size and checksum.
constexpr int longestContextName = maxHeaderSize - (4 + 4 + 7 + 4 + 2);

// A folder under the test's temp folder whose path is exactly length bytes.
QString FolderOfLength(int length) {
  const QString base = QDir::tempPath() + "/";
  const QString path = base + QString(length - base.size(), 'd');
  QDir().mkpath(path);
  return path;
}

struct BadEnvironment {
  const char* name;
  std::function<std::unique_ptr<ScopedEnv>()> environment;
  std::function<QString()> contextName;
  std::string error;  // the start of the one ERROR line
};

TEST(BadEnvironment, FoundAtConstructionToldOnceAndTheContextStaysInert) {
  constexpr int retryMs = 20;
  ShrunkWaits waits{{&Kestro::Corvel::Waits::retryDelayMs, retryMs}};
  const QString missing = QDir::tempPath() + "/missing";
  const BadEnvironment cases[] = {
      {"socket path longer than sun_path",
       [] { return std::make_unique<ScopedEnv>("TMPDIR", FolderOfLength(60).toUtf8()); },
       [] { return UniqueName(); }, "The socket path "},
      {"temp folder that does not exist",
       [missing] { return std::make_unique<ScopedEnv>("TMPDIR", missing.toUtf8()); },
       [] { return UniqueName(); }, "The temp folder "},
      {"context name over the header limit", [] { return std::unique_ptr<ScopedEnv>(); },
       [] { return QString(longestContextName + 1, 'n'); }, "The context name is "},
  };
  for (const BadEnvironment& bad : cases) {
    SCOPED_TRACE(bad.name);
    const auto environment = bad.environment();
    LogCapture log;
    const QString contextName = bad.contextName();
    auto ctx = std::make_unique<Context>(contextName, "a");
    // Long enough for the retries that a bad environment used to go through
    // (ten attempts at the shrunk retry delay, three times over).
    ProcessEventsFor(3 * 10 * retryMs);
    const auto errors = log.Matching("", google::GLOG_ERROR);
    ASSERT_EQ(errors.size(), 1u) << (errors.empty() ? "no error line" : errors.back().text);
    EXPECT_EQ(errors[0].text.compare(0, bad.error.size(), bad.error), 0) << errors[0].text;
    EXPECT_EQ(errors[0].baseName, "Corvel.cpp");
    EXPECT_EQ(ctx->Say("a", "hello"), 0);
    EXPECT_TRUE(ctx->Members().isEmpty());
    EXPECT_TRUE(ctx->WaitForAllMessagesSent(0));
    ctx.reset();
    EXPECT_FALSE(log.Has("The client thread is finished"));
    // Nothing of the context landed in the root folder.
    const QString inRoot = "/" + Context::Impl::MakeServerName(contextName);
    EXPECT_FALSE(QFile::exists(inRoot));
    EXPECT_FALSE(QFile::exists(inRoot + ".lock"));
  }
}

TEST(BadEnvironment, ContextNameAtTheHeaderLimitStillWorks) {
  const QString contextName(longestContextName, 'n');
  Context ctx(contextName, "a");
  EXPECT_TRUE(ctx.WaitMember("a", 10000));
  const MessageId id = ctx.Say("a", "hello");
  EXPECT_GT(id, 0);
  EXPECT_TRUE(ctx.WaitForAllMessagesSent(10000));
}

}  // namespace
