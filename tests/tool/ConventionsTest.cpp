// The conventions a command-line program is expected to keep, one row each:
// a hang-up, bad top-level usage, options before the subcommand, the manual
// page's sections, the zsh completion, line separators in output, chat's exit
// status and first member list, and the read-only status of a context.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <functional>
#include <memory>

#include "TestSupport.h"
#include "ToolProcess.h"

using namespace CorvelTest;

namespace {

// Sockets in this test's own temp folder.
int SocketFiles() {
  int sockets = 0;
  // QDir::System is needed for sockets to be listed at all; QDir::Files alone covers regular
  // files.
  for (const QFileInfo& entry : QDir(QDir::tempPath()).entryInfoList(QDir::System | QDir::Files)) {
    struct stat st;
    // lstat looks at the entry itself, so a symbolic link to a socket is not counted.
    if (::lstat(QFile::encodeName(entry.filePath()).constData(), &st) == 0 && S_ISSOCK(st.st_mode))
      ++sockets;
  }
  return sockets;
}

QString Generated(const char* file) { return QStringLiteral(CORVEL_DOCS_DIR "/") + file; }

// The text of the manual page's section title, as groff lays it out.
QString ManSection(const QString& page, const QString& title) {
  // The anchors make the title match only as a line of its own, not where the word turns up in
  // running text.
  const int at =
      page.indexOf(QRegularExpression("^" + title + "$", QRegularExpression::MultilineOption));
  if (at < 0) return QString();
  // The search starts behind the title, or it would find the same heading again: with "FILES" at
  // 100 it starts at 105. A heading is a line of capitals and spaces. With none left, the length
  // of -1 makes mid run to the end of the page.
  const int next = page.indexOf(
      QRegularExpression("^[A-Z][A-Z ]+$", QRegularExpression::MultilineOption), at + title.size());
  return page.mid(at, next < 0 ? -1 : next - at);
}

void HangUpLeavesCleanly() {
  auto host = Listener(UniqueName(), "H");
  // The count of exactly one holds only while no other host has a socket in this folder, so
  // members of other checks must be gone by now.
  ASSERT_EQ(SocketFiles(), 1) << "the first member hosts";

  host->Signal(SIGHUP);
  ASSERT_TRUE(host->WaitFinished(longWaitMs));
  // SIGHUP is 1, so the status is 129. ExitCode() would give -1 if the signal itself had killed
  // the child, so this also shows that the program caught it and exited on its own.
  EXPECT_EQ(host->ExitCode(), 128 + SIGHUP) << S(host->Stderr());
  EXPECT_EQ(SocketFiles(), 0) << "the hosting member removed its socket file";
}

void HangUpIgnoredUnderNohup() {
  const QString context = UniqueName();
  struct sigaction ignore = {}, before = {};
  ignore.sa_handler = SIG_IGN;
  // An ignored signal stays ignored across fork and exec, whereas a handler would be reset to the
  // default.
  sigaction(SIGHUP, &ignore, &before);  // inherited by the child, as nohup does
  auto listener = Listener(context, "N");
  // Listener has waited for the child to join, so the child has its copy of the setting by now.
  // Without this line the test process and the children it starts later would ignore SIGHUP as
  // well.
  sigaction(SIGHUP, &before, nullptr);
  listener->Signal(SIGHUP);
  // A message that arrives after the signal shows that the listener is still running and still a
  // member.
  const RunResult sent = RunTool({"send", context, "--to", "N", "still there"});
  EXPECT_EQ(sent.exitCode, 0) << S(sent.err);
  EXPECT_TRUE(listener->WaitEvent("message", "text", "still there", longWaitMs));
  // Only SIGHUP was ignored; SIGTERM still ends the listener, with 128 + 15 = 143.
  listener->Signal(SIGTERM);
  ASSERT_TRUE(listener->WaitFinished(longWaitMs));
  EXPECT_EQ(listener->ExitCode(), 128 + SIGTERM);
}

void TopLevelMisuseIsOneLineAndStatus2() {
  const struct {
    QStringList args;
    const char* line;
  } cases[] = {
      {{"help", "bogus"}, "corvel: help: unknown subcommand \"bogus\" (corvel --help lists them)"},
      {{"help", "listen", "send"}, "corvel: help takes one SUBCOMMAND at most"},
      {{"--help", "bogus"},
       "corvel: help: unknown subcommand \"bogus\" (corvel --help lists them)"},
      {{"--version", "extra"}, "corvel: --version takes no arguments"},
      {{"--json", "--version"}, "corvel: --version takes no arguments"},
  };
  for (const auto& c : cases) {
    const RunResult r = RunTool(c.args);
    EXPECT_EQ(r.exitCode, 2) << S(c.args.join(' ').toUtf8());
    EXPECT_TRUE(r.out.isEmpty()) << S(r.out);
    // The whole of stderr is compared, so usage text after the line would fail the row.
    EXPECT_EQ(S(r.err), std::string(c.line) + "\n");
  }
}

void OptionsBeforeTheSubcommand() {
  const QString context = UniqueName();
  auto other = Listener(context, "X");
  const RunResult json = RunTool({"--json", "members", context});
  EXPECT_EQ(json.exitCode, 0) << S(json.err);
  ASSERT_EQ(json.events.size(), 1) << S(json.out);
  EXPECT_EQ(json.events[0]["event"].toString(), "members");

  const RunResult named = RunTool({"--as", "M", "--json", "--timeout=5000", "members", context});
  EXPECT_EQ(named.exitCode, 0) << S(named.err);
  ASSERT_EQ(named.events.size(), 1) << S(named.out);
  EXPECT_EQ(named.events[0]["self"].toString(), "M");
  // The list holds the asking member as well as X, and the order counts in this comparison.
  EXPECT_EQ(named.events[0]["members"].toVariant().toStringList(), QStringList({"M", "X"}));

  const RunResult wrong = RunTool({"--to", "X", "members", context});
  EXPECT_EQ(wrong.exitCode, 2);
  // Only the start is compared, so further text may follow the first line.
  EXPECT_TRUE(wrong.err.startsWith("corvel: members: unknown option \"--to\" for members\n"))
      << S(wrong.err);
}

void ManualPageHasEnvironmentAndFiles() {
  // The -P option hands -cbou to groff's terminal driver, which then writes no escape sequences or
  // overstrikes for bold and underlined text. ManSection needs the headings as plain letters.
  const ProgramRun man = RunProgram("groff", {"-man", "-Tutf8", "-P-cbou", Generated("corvel.1")});
  ASSERT_EQ(man.exitCode, 0) << S(man.err);
  const QString page = QString::fromUtf8(man.out);
  const QString environment = ManSection(page, "ENVIRONMENT");
  for (const char* word : {"TMPDIR", "USER", "GLOG_"}) {
    EXPECT_TRUE(environment.contains(word)) << word << "\n" << page.toStdString();
  }
  const QString files = ManSection(page, "FILES");
  // The space after the first HEX matters: without it the name of the lock file would satisfy this
  // check too, and a page that left out the socket would pass.
  for (const char* word : {"$TMPDIR/kestro:corvel:HEX ", "$TMPDIR/kestro:corvel:HEX.lock"}) {
    EXPECT_TRUE(files.contains(word)) << word << "\n" << page.toStdString();
  }
}

// What real zsh offers on a Tab after line, sorted, through the completion
// system loading the generated _corvel.
QStringList ZshOffers(const QString& line) {
  QTemporaryDir folder;
  const QString out = folder.filePath("offers");
  // With -f zsh skips the user's startup files, so personal completion settings cannot change the
  // offers.
  const ProgramRun run = RunProgram("zsh", {"-f", CORVEL_ZSH_COMPLETE, CORVEL_DOCS_DIR, out, line});
  EXPECT_EQ(run.exitCode, 0) << S(run.err);
  QFile file(out);
  // The placeholder keeps a missing file apart from an empty list of offers, which is the right
  // answer for one of the rows.
  if (!file.open(QIODevice::ReadOnly)) return {"(nothing written)"};
  QStringList offers = QString::fromUtf8(file.readAll()).split('\n', Qt::SkipEmptyParts);
  // This word is not an offer, so it must not reach the comparison.
  offers.removeAll("done");
  offers.removeDuplicates();
  offers.sort();
  return offers;
}

void ZshCompletionOffersSubcommandsAndOptions() {
  // With -n zsh only parses the file and runs nothing, so a syntax error shows up apart from wrong
  // offers.
  const ProgramRun syntax = RunProgram("zsh", {"-n", Generated("_corvel")});
  EXPECT_EQ(syntax.exitCode, 0) << S(syntax.err);
  // The space at the end of a line matters: "corvel " asks for a new word, while "corvel li"
  // completes one already begun. After "--to " the next word is another member's name, which the
  // completion cannot know, so nothing is offered.
  const struct {
    const char* line;
    QStringList offers;
  } cases[] = {
      {"corvel ", {"chat", "demo", "help", "listen", "members", "send", "status"}},
      {"corvel li", {"listen"}},
      {"corvel --json me", {"members"}},
      {"corvel -", {"--help", "--json", "--verbose", "--version"}},
      {"corvel help c", {"chat"}},
      {"corvel listen ctx --c", {"--count"}},
      {"corvel chat ctx me --n", {"--no-server"}},
      {"corvel send ctx --to ", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(ZshOffers(c.line), c.offers) << c.line;
}

void LineSeparatorsEscaped() {
  const QString context = UniqueName();
  ToolProcess readable({"listen", context, "--as", "R"});
  // The sends below name R as their recipient, so R must have joined first.
  ASSERT_TRUE(
      readable.WaitLine([](const OutputLine& l) { return l.text == "R joined"; }, longWaitMs));
  auto json = Listener(context, "J");
  // The bytes e2 80 a8 are U+2028 and e2 80 a9 are U+2029. Some readers end a line at either of
  // them, which would split one printed line in two.
  const QByteArray text = "one\xe2\x80\xa8two\xe2\x80\xa9three";
  for (const char* to : {"R", "J"}) {
    // The dash makes send take the text from stdin, so the bytes do not pass through the argument
    // list.
    const RunResult sent = RunTool({"send", context, "--as", "S", "--to", to, "-"}, text);
    EXPECT_EQ(sent.exitCode, 0) << S(sent.err);
  }
  EXPECT_TRUE(readable.WaitLine(
      [](const OutputLine& l) { return l.text == "message from S: one\\u2028two\\u2029three"; },
      longWaitMs))
      << S(readable.Stdout());
  ASSERT_TRUE(json->WaitEvent("message", "from", "S", longWaitMs));
  EXPECT_TRUE(json->Stdout().contains(R"("text":"one\u2028two\u2029three")")) << S(json->Stdout());
  EXPECT_EQ(json->FindEvent("message", "from", "S")->json["text"].toString().toUtf8(), text)
      << "the payload comes back whole";
}

void UnknownChatCommandFailsTheRun() {
  // A known command with a bad argument, such as "sleep soon", counts as a failure just like an
  // unknown one. The last row is the control: the same kind of script without a mistake ends with
  // 0.
  const struct {
    QByteArray script;
    int status;
  } cases[] = {
      {"bogus\nsay after it\nwait-sent\n", 1},
      {"sleep soon\nquit\n", 1},
      {"say fine\nwait-sent\nquit\n", 0},
  };
  for (const auto& c : cases) {
    const RunResult r = RunTool({"chat", UniqueName(), "A", "--json"}, c.script);
    EXPECT_EQ(r.exitCode, c.status) << S(c.script) << S(r.out);
  }
  // The exit status alone does not tell whether the lines after the bad one were carried out, so
  // this run looks for the "said" event of the second line.
  const RunResult r = RunTool({"chat", UniqueName(), "A", "--json"}, "bogus\nsay after it\n");
  bool said = false;
  for (const QJsonObject& e : r.events) said = said || e["event"] == "said";
  EXPECT_TRUE(said) << "the script goes on: " << S(r.out);
}

void MembersFirstInChatListsItself() {
  // The list is asked for by the very first line of the script, so chat must not answer before it
  // has joined; otherwise the list could lack A.
  const RunResult alone = RunTool({"chat", UniqueName(), "A", "--json"}, "members\n");
  EXPECT_EQ(alone.exitCode, 0) << S(alone.err);
  QStringList listed;
  for (const QJsonObject& e : alone.events) {
    if (e["event"] == "members") listed = e["members"].toVariant().toStringList();
  }
  EXPECT_EQ(listed, QStringList{"A"}) << S(alone.out);

  const QString context = UniqueName();
  auto other = Listener(context, "X");
  const RunResult two = RunTool({"chat", context, "A"}, "members\n");
  // The readable form marks the member's own name with "(me)".
  EXPECT_TRUE(two.out.contains("members: A (me), X\n")) << S(two.out);
}

void StatusTellsTheHostWithoutJoining() {
  const QString context = UniqueName();
  const RunResult none = RunTool({"status", context});
  EXPECT_EQ(none.exitCode, 1);
  // Having no host is an answer and not an error: it goes to stdout and leaves stderr empty, and
  // only the status of 1 sets it apart.
  EXPECT_EQ(S(none.out), S(context.toUtf8()) + ": no host\n");
  EXPECT_TRUE(none.err.isEmpty()) << S(none.err);

  auto host = Listener(context, "H", {"--verbose"});
  auto watcher = std::make_unique<ToolProcess>(QStringList{"chat", context, "W", "--json"});
  ASSERT_TRUE(host->WaitEvent("joined", "who", "W", longWaitMs));
  // Marks the end of the host's log before the two status runs, so that the loop below looks only
  // at lines that came later.
  const int logLines = host->ErrorLines().size();
  const RunResult hosted = RunTool({"status", context});
  EXPECT_EQ(hosted.exitCode, 0) << S(hosted.err);
  EXPECT_EQ(S(hosted.out),
            S(context.toUtf8()) + ": hosted by pid " + std::to_string(host->Pid()) + "\n");
  const RunResult json = RunTool({"status", context, "--json"});
  EXPECT_EQ(json.exitCode, 0);
  ASSERT_EQ(json.events.size(), 1) << S(json.out);
  EXPECT_TRUE(json.events[0]["hosted"].toBool());
  EXPECT_EQ(json.events[0]["pid"].toVariant().toLongLong(), host->Pid());
  EXPECT_TRUE(QFileInfo(json.events[0]["socket"].toString()).exists());

  // A member that joins after the probes is the next thing the host hears of.
  auto late = Listener(context, "late");
  ASSERT_TRUE(host->WaitEvent("joined", "who", "late", longWaitMs));
  // The log comes through stderr, a different pipe from the "joined" event, so seeing that event
  // does not mean that the log line has been read. Both waits are needed before the log is
  // examined.
  ASSERT_TRUE(CorvelTest::WaitUntil(
      [&] { return host->Stderr().contains("The client late has been added"); }, longWaitMs));
  const QList<OutputLine> lines = host->ErrorLines();
  // By now the host has logged the late member, so a line about an earlier probe would already be
  // in the list. Each new line has to mention "late"; one caused by a status run would not.
  for (int i = logLines; i < lines.size(); ++i) {
    EXPECT_TRUE(lines[i].text.contains("late")) << "the probes were logged: " << S(lines[i].text);
  }
  for (const OutputLine& line : watcher->Lines()) {
    // W, H and late are the only members started here, so any other name that joined must have
    // come from a status run.
    EXPECT_FALSE(line.json["event"] == "joined" && line.json["who"] != "W" &&
                 line.json["who"] != "H" && line.json["who"] != "late")
        << "status joined the context: " << S(line.text);
  }
}

}  // namespace

TEST(Conventions, OfACommandLineProgram) {
  const struct {
    const char* name;
    std::function<void()> check;
  } rows[] = {
      {"SIGHUP leaves cleanly, socket file gone, status 129", HangUpLeavesCleanly},
      {"SIGHUP stays ignored under nohup", HangUpIgnoredUnderNohup},
      {"help bogus and --version extra: one line, status 2", TopLevelMisuseIsOneLineAndStatus2},
      {"options before the subcommand", OptionsBeforeTheSubcommand},
      {"manual page: ENVIRONMENT and FILES", ManualPageHasEnvironmentAndFiles},
      {"zsh completion", ZshCompletionOffersSubcommandsAndOptions},
      {"U+2028 and U+2029 escaped", LineSeparatorsEscaped},
      {"an unknown chat command fails the run", UnknownChatCommandFailsTheRun},
      {"members first in chat lists the member itself", MembersFirstInChatListsItself},
      {"status: the host and its pid, without joining", StatusTellsTheHostWithoutJoining},
  };
  // The checks are plain void functions, so a failed ASSERT ends only its own row and the loop
  // goes on. The trace adds the row's name to each failure message.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    row.check();
  }
}
