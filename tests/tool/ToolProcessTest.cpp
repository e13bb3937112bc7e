// The corvel binary, run as separate processes: each subcommand's main path,
// bad usage and exit statuses, payload round trips in --json, and the demo.
#include <CorvelVersion.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <memory>

#include "TestSupport.h"
#include "ToolProcess.h"

using CorvelTest::Listener;
using CorvelTest::longWaitMs;
using CorvelTest::OutputLine;
using CorvelTest::RunResult;
using CorvelTest::RunTool;
using CorvelTest::S;
using CorvelTest::ToolProcess;
using CorvelTest::UniqueName;

namespace {

// Starts a chat and returns at once, without waiting for it to join. A test that depends on its
// membership has to wait for a "joined" event first. The extra options go after --json.
std::unique_ptr<ToolProcess> Chat(const QString& context, const QString& name,
                                  const QStringList& options = {}) {
  return std::make_unique<ToolProcess>(QStringList{"chat", context, name, "--json"} + options);
}

// What a run left in the temp folder, but for the start locks that every
// server start keeps beside its socket name on purpose.
QStringList TempEntries() {
  QStringList entries;
  // Sockets are listed only with QDir::System and dot files only with QDir::Hidden; without these
  // flags a leftover server socket would go unnoticed. The whole temp folder is listed, not just
  // the entries of one context.
  for (const QString& name :
       QDir(QDir::tempPath())
           .entryList(QDir::AllEntries | QDir::System | QDir::Hidden | QDir::NoDotAndDotDot)) {
    if (!name.endsWith(".lock")) entries << name;
  }
  return entries;
}

// Processes whose command line names text (the demo's members name its context).
int ProcessesNaming(const QByteArray& text) {
  int found = 0;
  // Entries of /proc that are not processes, and processes that end during the loop, have no
  // cmdline to open and are passed over. An empty text would match each process that can be read,
  // so callers need a real context name for the count to mean anything.
  for (const QString& pid : QDir("/proc").entryList(QDir::Dirs)) {
    QFile cmdline("/proc/" + pid + "/cmdline");
    if (cmdline.open(QIODevice::ReadOnly) && cmdline.readAll().contains(text)) ++found;
  }
  return found;
}

// Cuts the demo's context name out of its output, from the prefix to the end of that line. The
// result is empty when the demo never printed it.
QByteArray DemoContext(const QByteArray& out) {
  const int at = out.indexOf("corvel-demo-");
  return at < 0 ? QByteArray() : out.mid(at, out.indexOf('\n', at) - at);
}

// Polls, because the log text arrives on stderr while the process is still running.
bool StderrHas(const ToolProcess& tool, const QByteArray& text) {
  return CorvelTest::WaitUntil([&] { return tool.Stderr().contains(text); }, longWaitMs);
}

// A subcommand started in context and seen waiting, its signal handlers in
// place: each waits for something that does not come.
struct Waiting {
  std::unique_ptr<ToolProcess> tool;
  QString name;                       // the member a watcher sees leave; empty: none to see
  std::unique_ptr<ToolProcess> host;  // members: a host that never answers
};

// Brings the given subcommand to a point where it is known to be waiting, judged by something it
// printed. Signalling straight after the start could hit the process before its handlers are in
// place, and it would then die of the signal instead of leaving. The checks are EXPECT, as ASSERT
// cannot be used in a function that returns a value.
Waiting StartWaiting(const QString& command, const QString& context) {
  Waiting w;
  if (command == "listen") {
    w.tool = Listener(context, "L");
    w.name = "L";
  } else if (command == "chat") {
    w.tool = Chat(context, "C");
    EXPECT_TRUE(w.tool->WaitEvent("joined", "who", "C", longWaitMs));
    w.name = "C";
  } else if (command == "send") {
    // Nobody called "late" ever joins, so the message stays held. The "said" event shows that the
    // send has been issued, and the timeout of a minute keeps the run from ending by itself before
    // the signal.
    w.tool = std::make_unique<ToolProcess>(QStringList{"send", context, "--as", "S", "--to", "late",
                                                       "--wait-for-recipient", "--timeout", "60000",
                                                       "--json", "x"});
    EXPECT_TRUE(w.tool->WaitEvent("said", "id", "1", longWaitMs));
    w.name = "S";
  } else if (command == "members") {
    // A stopped host still takes connections but never sends the member list.
    // In a context of its own: in the watcher's, the watcher hosts, and a
    // member list could come before the interrupt.
    const QString stopped = context + "-stopped";
    w.host = Listener(stopped, "H");
    // A signal takes effect asynchronously, so the stop is confirmed before the client starts.
    // Otherwise the host might still answer it.
    w.host->Signal(SIGSTOP);
    EXPECT_TRUE(CorvelTest::WaitStopped(w.host->Pid(), longWaitMs));
    // This client gets no answer and so prints no event to wait for. With --verbose its log line
    // on stderr serves as the sign that it has started connecting.
    w.tool = std::make_unique<ToolProcess>(
        QStringList{"members", stopped, "--as", "M", "--timeout", "60000", "--verbose"});
    EXPECT_TRUE(StderrHas(*w.tool, "Initializing a client: M"));
  } else {
    // The demo takes no context argument and makes up its own, so the watcher cannot see it and
    // the name stays empty. Its first member joining shows that it is under way.
    w.tool = std::make_unique<ToolProcess>(QStringList{"demo"});
    EXPECT_TRUE(w.tool->WaitLine(
        [](const OutputLine& l) { return l.text.contains(" s  a joined"); }, longWaitMs));
  }
  return w;
}

// Gives the position of the first line whose JSON matches, or -1. Callers compare positions to
// check order, so they must rule out -1 as well.
int IndexOf(const QList<OutputLine>& lines, const std::function<bool(const QJsonObject&)>& match) {
  for (int i = 0; i < lines.size(); ++i) {
    if (match(lines.at(i).json)) return i;
  }
  return -1;
}

}  // namespace

// Follows one listener through its life: it sees others join, speak and quit, then is told to stop
// itself. A second member stays in the context throughout, since only someone else can confirm
// that the listener really left.
TEST(Listen, PrintsJoinsMessagesAndQuitsAndLeavesCleanlyOnSignal) {
  for (const int signalNumber : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signalNumber);
    const QString context = UniqueName();
    auto listener = Listener(context, "L");
    auto watcher = Chat(context, "W");
    ASSERT_TRUE(listener->WaitEvent("joined", "who", "W", longWaitMs));

    // RunTool comes back once the sender has exited, so by then its join, its message and its quit
    // have all been caused and are merely awaited below.
    const RunResult sent = RunTool({"send", context, "--as", "S", "--to", "L", "hello"});
    EXPECT_EQ(sent.exitCode, 0) << S(sent.err);
    EXPECT_TRUE(listener->WaitEvent("joined", "who", "S", longWaitMs));
    EXPECT_TRUE(listener->WaitEvent("message", "text", "hello", longWaitMs));
    EXPECT_EQ(listener->FindEvent("message", "text", "hello")->json["from"].toString(), "S");
    EXPECT_TRUE(listener->WaitEvent("quit", "who", "S", longWaitMs));

    listener->Signal(signalNumber);
    ASSERT_TRUE(listener->WaitFinished(longWaitMs));
    // SIGINT is 2 and SIGTERM is 15, so the expected statuses are 130 and 143.
    EXPECT_EQ(listener->ExitCode(), 128 + signalNumber);
    EXPECT_TRUE(watcher->WaitEvent("quit", "who", "L", longWaitMs))
        << "the listener left the context";
    // In --json mode each line of stdout must be an object of its own, including whatever is
    // printed while shutting down.
    for (const OutputLine& line : listener->Lines()) {
      EXPECT_FALSE(line.json.isEmpty()) << "not a JSON object: " << S(line.text);
    }
  }
}

// The member list includes the asking process. M is expected before X although X joined first, so
// the order is not that of joining.
TEST(Members, ListsEveryMemberWithItselfMarked) {
  const QString context = UniqueName();
  auto other = Listener(context, "X");

  const RunResult json = RunTool({"members", context, "--as", "M", "--json"});
  EXPECT_EQ(json.exitCode, 0) << S(json.err);
  ASSERT_EQ(json.events.size(), 1) << S(json.out);
  EXPECT_EQ(json.events[0]["event"].toString(), "members");
  EXPECT_EQ(json.events[0]["members"].toVariant().toStringList(), QStringList({"M", "X"}));
  EXPECT_EQ(json.events[0]["self"].toString(), "M");

  const RunResult human = RunTool({"members", context, "--as", "M"});
  EXPECT_EQ(human.exitCode, 0);
  EXPECT_EQ(S(human.out), "members: M (me), X\n");
}

// Uses ToolProcess rather than RunTool because the expected name is built from the pid of the
// process. Being alone in a fresh context, the tool has to list just itself.
TEST(Members, DefaultNameIsCorvelAndThePid) {
  const QString context = UniqueName();
  ToolProcess tool({"members", context, "--json"});
  ASSERT_TRUE(tool.WaitFinished(longWaitMs));
  EXPECT_EQ(tool.ExitCode(), 0);
  const QString self = QStringLiteral("corvel-%1").arg(tool.Pid());
  ASSERT_EQ(tool.Events("members").size(), 1) << S(tool.Stdout());
  EXPECT_EQ(tool.Events("members")[0]["members"].toVariant().toStringList(), QStringList{self});
  EXPECT_EQ(tool.Events("members")[0]["self"].toString(), self);
}

TEST(Send, DirectMessageToAPresentMemberIsOk) {
  const QString context = UniqueName();
  auto listener = Listener(context, "L");

  const RunResult json = RunTool({"send", context, "--to", "L", "--json", "one"});
  EXPECT_EQ(json.exitCode, 0) << S(json.err);
  ASSERT_EQ(json.events.size(), 2) << S(json.out);
  // Compares the raw line rather than parsed fields, which also pins the order of the keys and the
  // compact form that scripts may rely on.
  EXPECT_EQ(S(json.out.split('\n')[0]), R"({"event":"said","id":1,"to":"L"})");
  EXPECT_EQ(S(json.out.split('\n')[1]), R"({"event":"result","id":1,"code":"Ok"})");

  // The second run starts again at #1: message ids are counted per process, not per context.
  const RunResult human = RunTool({"send", context, "--to", "L", "two"});
  EXPECT_EQ(human.exitCode, 0) << S(human.err);
  EXPECT_EQ(S(human.out), "said #1 to L\nresult #1: Ok\n");
  EXPECT_TRUE(human.err.isEmpty()) << S(human.err);

  EXPECT_TRUE(listener->WaitEvent("message", "text", "one", longWaitMs));
  EXPECT_TRUE(listener->WaitEvent("message", "text", "two", longWaitMs));
}

// Without --to the message goes to each member, the sender included. One id therefore gets two
// results here, and the run must not end after the first of them.
TEST(Send, ToEveryMemberWaitsForEveryResult) {
  const QString context = UniqueName();
  auto listener = Listener(context, "L");
  const RunResult sent = RunTool({"send", context, "--as", "S", "--json", "all of you"});
  EXPECT_EQ(sent.exitCode, 0) << S(sent.err);
  int oks = 0;
  for (const QJsonObject& e : sent.events) {
    if (e["event"] == "result" && e["code"] == "Ok" && e["id"] == 1) ++oks;
  }
  EXPECT_EQ(oks, 2) << "one result for the listener, one for the sender itself\n" << S(sent.out);
  EXPECT_TRUE(listener->WaitEvent("message", "text", "all of you", longWaitMs));
}

// A failed delivery gives three events: "said", the result with the error word, and a closing
// error. In the readable form the first two go to stdout and the last one to stderr, so a script
// can separate them.
TEST(Send, MissingRecipientExitsNonZeroWithTheErrorWord) {
  const QString context = UniqueName();
  const RunResult sent = RunTool({"send", context, "--to", "nobody", "--json", "anyone?"});
  EXPECT_EQ(sent.exitCode, 1);
  ASSERT_EQ(sent.events.size(), 3) << S(sent.out);
  EXPECT_EQ(sent.events[1]["code"].toString(), "NoRecipient");
  EXPECT_EQ(sent.events[1]["id"].toInt(), 1);
  EXPECT_EQ(S(sent.events[2]["message"].toString()), "delivery failed: NoRecipient");

  const RunResult human = RunTool({"send", context, "--to", "nobody", "anyone?"});
  EXPECT_EQ(human.exitCode, 1);
  EXPECT_EQ(S(human.out), "said #1 to nobody\nresult #1: NoRecipient\n");
  EXPECT_EQ(S(human.err), "corvel send: delivery failed: NoRecipient\n");
}

TEST(Send, WaitForRecipientHoldsTheMessageUntilTheRecipientJoins) {
  const QString context = UniqueName();
  ToolProcess sender({"send", context, "--to", "late", "--wait-for-recipient", "--timeout", "20000",
                      "--json", "at last"});
  ASSERT_TRUE(sender.WaitEvent("said", "id", "1", longWaitMs));
  // Leaves time for a wrong early result to show up. Checking straight after "said" would pass
  // even if the message were not held back.
  CorvelTest::ProcessEventsFor(300);
  EXPECT_TRUE(sender.Events("result").isEmpty()) << "held back while late is absent";

  auto late = Listener(context, "late");
  ASSERT_TRUE(sender.WaitFinished(longWaitMs));
  EXPECT_EQ(sender.ExitCode(), 0) << S(sender.Stderr());
  EXPECT_TRUE(late->WaitEvent("message", "text", "at last", longWaitMs));
}

// Bytes that are valid UTF-8 travel as "text" and others as "base64", with only one of the two
// keys present. Both kinds must come back byte for byte.
TEST(Send, PayloadsRoundTripThroughJson) {
  const QString context = UniqueName();
  auto listener = Listener(context, "L");

  QByteArray everyByte;
  // Counting down puts 0xff first, which no valid UTF-8 contains, so this payload has to take the
  // base64 way.
  for (int i = 255; i >= 0; --i) everyByte += static_cast<char>(i);
  // The payload mixes a byte order mark, a newline, quotes, a tab, a backslash, characters of two
  // to four bytes and a zero byte. The length of 37 is given explicitly because the literal would
  // otherwise end at that zero; it has to be adjusted whenever the text changes.
  const QByteArray tricky =
      "\xef\xbb\xbf" +
      QByteArray("line one\nline \"two\"\t\\ \xc3\xbc\xe2\x82\xac\xf0\x9f\x98\x80 \0 end", 37);
  for (const QByteArray& payload : {everyByte, tricky}) {
    // The argument "-" makes send read the payload from stdin. A zero byte could not be passed as
    // a command line argument.
    const RunResult sent = RunTool({"send", context, "--as", "S", "--to", "L", "-"}, payload);
    EXPECT_EQ(sent.exitCode, 0) << S(sent.err);
  }
  // Only the second payload arrives as text, so once that line is seen the first message should be
  // there too and both can be counted.
  ASSERT_TRUE(listener->WaitLine(
      [](const OutputLine& l) { return l.json["event"] == "message" && l.json.contains("text"); },
      longWaitMs));
  const QList<QJsonObject> messages = listener->Events("message");
  ASSERT_EQ(messages.size(), 2);

  // The comparisons below go through hex, so that a mismatch prints readable bytes instead of
  // control characters.
  EXPECT_FALSE(messages[0].contains("text"));
  EXPECT_EQ(QByteArray::fromBase64(messages[0]["base64"].toString().toLatin1()).toHex(),
            everyByte.toHex());
  EXPECT_FALSE(messages[1].contains("base64"));
  EXPECT_EQ(messages[1]["text"].toString().toUtf8().toHex(), tricky.toHex());
}

// The whole script is written in one go, without waiting for answers. Any order seen in the output
// is therefore the work of the chat itself, which must finish each waiting command before it
// starts the next.
TEST(Chat, RunsItsScriptInOrderAndPrintsEveryEvent) {
  const QString context = UniqueName();
  auto b = Chat(context, "B");
  ASSERT_TRUE(b->WaitEvent("joined", "who", "B", longWaitMs));
  auto a = Chat(context, "A");
  a->Write(
      "wait-member B\n"
      "to B direct\n"
      "say everyone\n"
      "wait-sent\n"
      "members\n"
      "bogus command\n"
      "sleep 400\n"
      "to B after the sleep\n"
      "wait-member nobody 100\n"
      "wait-sent\n"
      "quit\n"
      "say never\n");
  ASSERT_TRUE(a->WaitFinished(longWaitMs));
  // An unknown command is reported and makes the final status 1, but the commands after it still
  // run.
  EXPECT_EQ(a->ExitCode(), 1) << "after the bogus command\n" << S(a->Stderr());

  const QList<OutputLine> lines = a->Lines();
  // Builds a matcher for an event with one given field. It captures by value because the inner
  // lambda is used after this one has returned and its parameters are gone.
  auto is = [](const char* event, const char* key, const QJsonValue& value) {
    return [=](const QJsonObject& o) { return o["event"] == event && o[key] == value; };
  };
  const int waitedB = IndexOf(lines, is("wait", "who", "B"));
  const int said1 = IndexOf(lines, is("said", "id", 1));
  const int said2 = IndexOf(lines, is("said", "id", 2));
  const int firstSent = IndexOf(lines, is("wait", "what", "sent"));
  const int members = IndexOf(lines, is("members", "self", "A"));
  const int error = IndexOf(lines, is("error", "message", "unknown command \"bogus\""));
  const int said3 = IndexOf(lines, is("said", "id", 3));
  const int nobody = IndexOf(lines, is("wait", "who", "nobody"));
  // Each position must be greater than the one before, starting from at least 0. A line that is
  // missing has position -1 and so fails the chain too, which makes the indexing below valid.
  ASSERT_TRUE(waitedB >= 0 && said1 > waitedB && said2 > said1 && firstSent > said2 &&
              members > firstSent && error > members && said3 > error && nobody > said3)
      << S(a->Stdout());

  EXPECT_TRUE(lines[waitedB].json["ok"].toBool());
  EXPECT_EQ(lines[said1].json["to"].toString(), "B");
  EXPECT_EQ(lines[said2].json["to"].toString(), "");
  EXPECT_TRUE(lines[firstSent].json["ok"].toBool());
  int resultsBeforeWait = 0;
  // The direct message gives one result and the broadcast one for each member, so at least two
  // must come before the end of wait-sent.
  for (int i = 0; i < firstSent; ++i) resultsBeforeWait += lines[i].json["code"] == "Ok" ? 1 : 0;
  EXPECT_GE(resultsBeforeWait, 2) << "wait-sent ends once the results are in";
  EXPECT_EQ(lines[members].json["members"].toVariant().toStringList(), QStringList({"A", "B"}));
  // The script sleeps 400 ms between these two lines, and the lower bound leaves 50 ms of slack
  // for timing noise. The upper bound only catches a chat that hangs.
  const qint64 slept = lines[said3].atMs - lines[error].atMs;
  EXPECT_GE(slept, 350) << "sleep holds back the next command";
  EXPECT_LT(slept, 5000);
  EXPECT_FALSE(lines[nobody].json["ok"].toBool());
  EXPECT_TRUE(a->Events("said").size() == 3) << "nothing runs after quit";
  EXPECT_TRUE(a->FindEvent("message", "text", "everyone")) << "a broadcast reaches its sender";

  for (const char* text : {"direct", "everyone", "after the sleep"}) {
    EXPECT_TRUE(b->WaitEvent("message", "text", text, longWaitMs)) << text;
  }
  EXPECT_TRUE(b->WaitEvent("quit", "who", "A", longWaitMs));
}

// Closing stdin must work like "quit": the others see the member leave and the status is 0. The
// join is awaited first, as otherwise there might be no departure to see.
TEST(Chat, EndOfInputLeavesTheContext) {
  const QString context = UniqueName();
  auto watcher = Chat(context, "W");
  auto a = Chat(context, "A");
  ASSERT_TRUE(watcher->WaitEvent("joined", "who", "A", longWaitMs));
  a->CloseInput();
  ASSERT_TRUE(a->WaitFinished(longWaitMs));
  EXPECT_EQ(a->ExitCode(), 0);
  EXPECT_TRUE(watcher->WaitEvent("quit", "who", "A", longWaitMs));
}

TEST(Chat, FlagsReachTheContext) {
  const QString context = UniqueName();
  // NoServer: alone, it never hosts and so never becomes a member.
  const RunResult alone =
      RunTool({"chat", context, "N", "--no-server", "--json"}, "wait-member N 500\n");
  // The wait ran out with "ok":false and the status is still 0. A failed wait is reported to the
  // script and is not an error of the run.
  EXPECT_EQ(alone.exitCode, 0);
  ASSERT_EQ(alone.events.size(), 1) << S(alone.out);
  EXPECT_EQ(S(alone.out), R"({"event":"wait","what":"member","ok":false,"who":"N"})"
                          "\n");

  // WaitForRecipient: a direct message waits for its recipient.
  auto a = Chat(context, "A", {"--wait-for-recipient"});
  // B is absent, so the message cannot be delivered and wait-sent gives up after 300 ms with
  // "ok":false. That shows the message is being held rather than failed with NoRecipient.
  a->Write("to B held\nwait-sent 300\n");
  ASSERT_TRUE(a->WaitEvent("wait", "what", "sent", longWaitMs));
  EXPECT_FALSE(a->Events("wait")[0]["ok"].toBool());
  auto b = Chat(context, "B");
  a->Write("wait-sent 10000\n");
  EXPECT_TRUE(b->WaitEvent("message", "text", "held", longWaitMs));
  // The first wait ended with false, so a line with "ok":true can only be the second wait-sent,
  // which ends once B has received the message.
  ASSERT_TRUE(a->WaitLine([](const OutputLine& l) { return l.json["ok"] == true; }, longWaitMs));
}

// The error names the subcommand once one is recognised, and without one just the program.
// Everything goes to stderr, so a pipe that reads stdout never takes a usage text for data.
TEST(Usage, BadUsageGivesOneLineTheUsageAndStatus2) {
  const struct {
    QStringList args;
    const char* error;
  } cases[] = {
      {{}, "corvel: missing subcommand"},
      {{"shout", "ctx"}, "corvel: unknown subcommand \"shout\""},
      {{"listen"}, "corvel: listen: missing CONTEXT"},
      {{"chat", "ctx"}, "corvel: chat: missing NAME"},
      {{"members", "ctx", "--timeout", "soon"},
       "corvel: members: --timeout needs a whole number of milliseconds, not \"soon\""},
      {{"send", "ctx", "--to"}, "corvel: send: --to needs a value"},
      {{"listen", "ctx", "--bogus"}, "corvel: listen: unknown option \"--bogus\" for listen"},
      {{"demo", "extra"}, "corvel: demo: unexpected argument \"extra\""},
  };
  for (const auto& c : cases) {
    const RunResult r = RunTool(c.args);
    const std::string what = S(c.args.join(' '));
    EXPECT_EQ(r.exitCode, 2) << what;
    EXPECT_TRUE(r.out.isEmpty()) << what;
    // trimmed() removes the final newline, which would otherwise add an empty fourth part. The
    // three lines are the error, the usage and a pointer to --help; their number is asserted
    // before they are indexed.
    const QList<QByteArray> lines = r.err.trimmed().split('\n');
    ASSERT_EQ(lines.size(), 3) << what << "\n" << S(r.err);
    EXPECT_EQ(S(lines[0]), c.error) << what;
    EXPECT_TRUE(lines[1].startsWith("usage: corvel ")) << S(lines[1]);
    EXPECT_TRUE(lines[2].contains("--help")) << S(lines[2]);
  }
}

TEST(Usage, HelpForTheProgramAndEverySubcommand) {
  const RunResult top = RunTool({"--help"});
  EXPECT_EQ(top.exitCode, 0);
  for (const char* command : {"listen", "members", "send", "status", "chat", "demo"}) {
    // Looks for the name at the start of an indented line and followed by a space, so that a
    // mention within a sentence does not count as an entry in the list.
    EXPECT_TRUE(top.out.contains(QByteArray("\n  ") + command + ' ')) << command;
    const RunResult help = RunTool({command, "--help"});
    EXPECT_EQ(help.exitCode, 0) << command;
    EXPECT_TRUE(help.out.startsWith(QByteArray("usage: corvel ") + command)) << S(help.out);
    EXPECT_TRUE(help.err.isEmpty()) << command;
    // The exit status on an interrupt that ExitStatus.InterruptOfEverySubcommand checks.
    EXPECT_TRUE(help.out.contains("128 + the signal's number (130, 143, 129)")) << S(help.out);
  }
  EXPECT_TRUE(
      top.out.contains("exit 128 + the signal's number:\n130 for SIGINT, 143 for SIGTERM, "
                       "129 for SIGHUP"))
      << S(top.out);
  EXPECT_TRUE(top.out.contains("corvel --version"));
  const RunResult chat = RunTool({"help", "chat"});
  EXPECT_TRUE(chat.out.contains(R"({"event":"message","from":NAME,"text":TEXT})")) << S(chat.out);
  EXPECT_TRUE(chat.out.contains("wait-member NAME [MS]"));
}

TEST(ExitStatus, OfEachOutcome) {
  // The statuses are 0 for success, 1 for a failed delivery, 2 for bad usage and 3 for a timeout.
  // A listen that times out gives 0 without --count, as it did what was asked, but 3 when it is
  // still short of its count.
  const struct {
    QStringList args;
    int status;
  } cases[] = {
      {{"--help"}, 0},
      {{"members", "%1"}, 0},
      {{"members", "%1", "--timeout", "0"}, 3},
      {{"--version"}, 0},
      {{"send", "%1", "to myself"}, 1},
      {{"send", "%1", "--allow-self", "to myself"}, 0},
      {{"listen", "%1", "--timeout", "200"}, 0},
      {{"listen", "%1", "--count", "1", "--timeout", "200"}, 3},
      {{"send", "%1", "--to", "nobody", "x"}, 1},
      {{"send", "%1", "--to", "late", "--wait-for-recipient", "--timeout", "300", "x"}, 3},
      {{"shout"}, 2},
  };
  for (const auto& c : cases) {
    QStringList args = c.args;
    // Each case gets a fresh context in place of %1, so that no case can meet a member left over
    // from another one.
    args.replaceInStrings("%1", UniqueName());
    const RunResult r = RunTool(args);
    EXPECT_EQ(r.exitCode, c.status) << S(args.join(' ')) << "\n" << S(r.err);
  }
}

// One rule for every subcommand: an interrupt leaves the context and exits
// with 128 + the signal's number, as the shell reports a death by it.
TEST(ExitStatus, InterruptOfEverySubcommand) {
  for (const int signalNumber : {SIGINT, SIGTERM, SIGHUP}) {
    for (const QString command : {"listen", "members", "send", "chat", "demo"}) {
      SCOPED_TRACE(S(command) + " " + std::to_string(signalNumber));
      const QString context = UniqueName();
      auto watcher = Chat(context, "W");
      // The watcher joins before the subcommand starts, so it cannot miss the arrival or the
      // departure of the member under test.
      ASSERT_TRUE(watcher->WaitEvent("joined", "who", "W", longWaitMs));
      Waiting w = StartWaiting(command, context);
      // The name is empty for members and demo, which run in other contexts. For these only the
      // exit status can be checked.
      if (!w.name.isEmpty()) {
        ASSERT_TRUE(watcher->WaitEvent("joined", "who", w.name, longWaitMs));
      }

      w.tool->Signal(signalNumber);
      ASSERT_TRUE(w.tool->WaitFinished(longWaitMs));
      EXPECT_EQ(w.tool->ExitCode(), 128 + signalNumber) << S(w.tool->Stderr());
      if (!w.name.isEmpty()) {
        EXPECT_TRUE(watcher->WaitEvent("quit", "who", w.name, longWaitMs)) << "left the context";
      }
      if (w.host) {
        // A stopped process does not act on SIGTERM until it is continued, so SIGCONT has to be
        // sent as well or the wait below would run out.
        w.host->Signal(SIGCONT);
        w.host->Signal(SIGTERM);
        EXPECT_TRUE(w.host->WaitFinished(longWaitMs));
      }
    }
  }
}

// A broadcast with nobody else present is refused before anything is sent, hence the empty stdout.
// With --allow-self the sender's own copy counts as a delivery, and the same command succeeds.
TEST(Send, ToEveryMemberWhenAloneFailsUnlessAllowed) {
  const QString context = UniqueName();
  const RunResult human = RunTool({"send", context, "--as", "S", "anyone?"});
  EXPECT_EQ(human.exitCode, 1);
  EXPECT_TRUE(human.out.isEmpty()) << "nothing sent: " << S(human.out);
  EXPECT_EQ(S(human.err), "corvel send: no other member in context " + S(context) + "\n");

  const RunResult json = RunTool({"send", context, "--as", "S", "--json", "anyone?"});
  EXPECT_EQ(json.exitCode, 1);
  EXPECT_EQ(S(json.out),
            R"({"event":"error","message":"no other member in context )" + S(context) + "\"}\n");

  const RunResult allowed = RunTool({"send", context, "--as", "S", "--allow-self", "just me"});
  EXPECT_EQ(allowed.exitCode, 0) << S(allowed.err);
  EXPECT_EQ(S(allowed.out), "said #1 to every member\nresult #1: Ok\n");
}

TEST(Send, OversizedMessageShowsWhyItWasNotSent) {
  QTemporaryDir folder;
  ASSERT_TRUE(folder.isValid());
  QFile big(folder.filePath("big"));
  // One byte above the limit: 128 * 1024 * 1024 is 134217728, so the file has 134217729 bytes.
  // Being sparse, it takes up next to no disk space.
  ASSERT_TRUE(big.open(QIODevice::WriteOnly) && big.resize(128 * 1024 * 1024 + 1));  // sparse
  big.close();
  // Uses QProcess directly so that the file itself becomes the tool's stdin, and the test does not
  // have to hold and pipe 128 MB.
  QProcess send;
  send.setStandardInputFile(big.fileName());
  send.start(CORVEL_BINARY, {"send", UniqueName(), "--allow-self", "-"});
  ASSERT_TRUE(send.waitForFinished(60000));
  EXPECT_EQ(send.exitCode(), 1);
  EXPECT_EQ(S(send.readAllStandardOutput()),
            "said #1 to every member\n"
            "result #1: NotSent (134217729 bytes, larger than the limit of 134217728 bytes)\n");
  EXPECT_EQ(S(send.readAllStandardError()), "corvel send: delivery failed: NotSent\n");
}

// Three messages are sent to a listener that wants two. It must print exactly two, in the order
// sent, and leave by itself. What becomes of the third is left open, because it may arrive while
// the listener is on its way out.
TEST(Listen, CountEndsTheRunAfterThatManyMessages) {
  const QString context = UniqueName();
  auto listener = std::make_unique<ToolProcess>(
      QStringList{"listen", context, "--as", "L", "--count", "2", "--json"});
  ASSERT_TRUE(listener->WaitEvent("joined", "who", "L", longWaitMs));
  auto sender = Chat(context, "A");
  sender->Write("wait-member L\nto L one\nto L two\nto L three\nwait-sent\n");
  ASSERT_TRUE(listener->WaitFinished(longWaitMs));
  EXPECT_EQ(listener->ExitCode(), 0) << S(listener->Stderr());
  const QList<QJsonObject> messages = listener->Events("message");
  ASSERT_EQ(messages.size(), 2) << "exactly the first two\n" << S(listener->Stdout());
  EXPECT_EQ(messages[0]["text"].toString(), "one");
  EXPECT_EQ(messages[1]["text"].toString(), "two");
  // Even its own departure must not be printed after the last message, so a script can take the
  // final line as the final message.
  EXPECT_EQ(listener->Lines().last().json["event"].toString(), "message") << "nothing after";
  EXPECT_TRUE(sender->WaitEvent("quit", "who", "L", longWaitMs)) << "left the context";
}

// The same timeout ends both runs, but only the one with a count has fallen short of something.
// That one explains itself on stderr, while the plain one stays silent there.
TEST(Listen, TimeoutEndsTheRun) {
  const QString context = UniqueName();
  const RunResult plain = RunTool({"listen", context, "--as", "L", "--timeout", "300"});
  EXPECT_EQ(plain.exitCode, 0) << S(plain.err);
  EXPECT_EQ(S(plain.out), "L joined\n");
  EXPECT_TRUE(plain.err.isEmpty()) << S(plain.err);

  const RunResult counted =
      RunTool({"listen", context, "--as", "L", "--count", "1", "--timeout", "300"});
  EXPECT_EQ(counted.exitCode, 3);
  EXPECT_EQ(S(counted.err), "corvel listen: timed out after 300 ms with 0 of 1 messages\n");
}

// A message may hold escape sequences that would clear the reader's screen or fake a prompt. The
// readable output has to show them as text, and a newline as \n, so that one message stays one
// line.
TEST(Listen, ReadableOutputShowsControlBytesEscaped) {
  const QString context = UniqueName();
  ToolProcess listener({"listen", context, "--as", "L"});
  ASSERT_TRUE(
      listener.WaitLine([](const OutputLine& l) { return l.text == "L joined"; }, longWaitMs));
  const RunResult sent =
      RunTool({"send", context, "--as", "S", "--to", "L", "\x1b[2J\x1b[Hfake\nprompt $ \x07"});
  EXPECT_EQ(sent.exitCode, 0) << S(sent.err);
  EXPECT_TRUE(listener.WaitLine(
      [](const OutputLine& l) {
        return l.text == "message from S: \\x1b[2J\\x1b[Hfake\\nprompt $ \\x07";
      },
      longWaitMs))
      << S(listener.Stdout());
}

// The context name comes from the command line and ends up in the error line, so it has to be
// escaped there just like a received message.
TEST(Send, FailureLinesShowControlBytesEscaped) {
  const QString plain = UniqueName();
  const RunResult alone = RunTool({"send", plain + "\x1b]0;title\x07", "x"});
  EXPECT_EQ(alone.exitCode, 1);
  EXPECT_EQ(S(alone.err),
            "corvel send: no other member in context " + S(plain) + "\\x1b]0;title\\x07\n");
}

TEST(Usage, VersionNamesTheLibraryAndQt) {
  const RunResult version = RunTool({"--version"});
  EXPECT_EQ(version.exitCode, 0);
  // CORVEL_VERSION_STRING is a string literal that the compiler joins with its neighbours, so the
  // tool must report the same version as the header this test was built with.
  EXPECT_TRUE(version.out.startsWith("corvel " CORVEL_VERSION_STRING " (")) << S(version.out);
  EXPECT_TRUE(version.out.contains("Qt " QT_VERSION_STR)) << S(version.out);
  EXPECT_EQ(version.out.count('\n'), 1);
}

TEST(Logging, OffTheTerminalUnlessVerboseAndNeverInFiles) {
  const QString context = UniqueName();
  const RunResult quiet = RunTool({"members", context, "--as", "M"});
  EXPECT_EQ(quiet.exitCode, 0);
  EXPECT_TRUE(quiet.err.isEmpty()) << S(quiet.err);

  const RunResult verbose = RunTool({"members", context, "--as", "M", "--verbose"});
  EXPECT_EQ(verbose.exitCode, 0);
  // The log line is matched from the closing bracket on, which leaves out whatever prefix comes
  // before it.
  EXPECT_TRUE(verbose.err.contains("] Initializing a client: M. Attempt: 1")) << S(verbose.err);
  EXPECT_TRUE(TempEntries().isEmpty()) << S(TempEntries().join(' '));
}

TEST(Demo, PassesAndLeavesNothingBehind) {
  // With the members' log lines on stderr, so that a failure shows what they did.
  const RunResult human = RunTool({"demo", "--verbose"}, QByteArray(), 60000);
  EXPECT_EQ(human.exitCode, 0) << S(human.out) << S(human.err);
  // Matches a step line such as "  0.12 s  a joined": leading spaces, the seconds with two
  // decimals, then two spaces and the text.
  const QRegularExpression step("^ +\\d+\\.\\d\\d s  \\S");
  int steps = 0;
  for (const QByteArray& line : human.out.split('\n')) {
    steps += step.match(QString::fromUtf8(line)).hasMatch() ? 1 : 0;
  }
  EXPECT_GE(steps, 10) << S(human.out);
  // Either of the two remaining members may win, depending on timing, so both outcomes are
  // accepted.
  EXPECT_TRUE(human.out.contains("c won the election") || human.out.contains("b won the election"));
  EXPECT_TRUE(human.out.contains("\ndemo passed")) << S(human.out);
  // The name must be known before the processes are counted, because an empty text would match
  // nearly any process.
  ASSERT_FALSE(DemoContext(human.out).isEmpty());
  EXPECT_EQ(ProcessesNaming(DemoContext(human.out)), 0);

  const RunResult json = RunTool({"demo", "--json"}, QByteArray(), 60000);
  EXPECT_EQ(json.exitCode, 0) << S(json.out) << S(json.err);
  ASSERT_FALSE(json.events.isEmpty());
  EXPECT_EQ(json.events.last()["event"].toString(), "demo");
  EXPECT_TRUE(json.events.last()["ok"].toBool());
  EXPECT_TRUE(TempEntries().isEmpty()) << S(TempEntries().join(' '));
}

// A failed step or an interrupt ends every member at once.
TEST(Demo, FailureAndInterruptLeaveNothingBehind) {
  // A timeout of 0 makes the demo fail early and predictably, after it has printed its context
  // name but before it can pass.
  const RunResult failed = RunTool({"demo", "--timeout", "0"});
  EXPECT_EQ(failed.exitCode, 1);
  EXPECT_TRUE(failed.err.startsWith("corvel demo: failed after ")) << S(failed.err);
  EXPECT_FALSE(failed.out.contains("demo passed"));
  ASSERT_FALSE(DemoContext(failed.out).isEmpty());
  EXPECT_EQ(ProcessesNaming(DemoContext(failed.out)), 0);

  ToolProcess demo({"demo"});
  ASSERT_TRUE(demo.WaitLine([](const OutputLine& l) { return l.text.contains(" s  a joined"); },
                            longWaitMs));
  // The interrupt comes once a member has joined, so there is something running that the demo has
  // to end before it exits.
  demo.Signal(SIGINT);
  ASSERT_TRUE(demo.WaitFinished(longWaitMs));
  EXPECT_EQ(demo.ExitCode(), 128 + SIGINT);
  EXPECT_TRUE(demo.Stderr().contains("interrupted")) << S(demo.Stderr());
  // The count is taken right after the exit and without polling: the members must be gone by the
  // time the demo itself ends, not some time later.
  EXPECT_EQ(ProcessesNaming(DemoContext(demo.Stdout())), 0);
  EXPECT_TRUE(TempEntries().isEmpty()) << S(TempEntries().join(' '));
}
