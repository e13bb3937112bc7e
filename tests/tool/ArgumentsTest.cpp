// The command line: what each subcommand accepts, and the one-line errors.
#include <gtest/gtest.h>

#include <QStringList>

#include "Arguments.h"

using CorvelTool::Options;
using CorvelTool::ParseArguments;
using CorvelTool::ParseResult;

namespace {

ParseResult Parse(const QList<QByteArray>& args) { return ParseArguments(args); }

}  // namespace

TEST(Arguments, SubcommandsAndTheirOptions) {
  Options o = Parse({"listen", "ctx", "--as", "me", "--json"}).options;
  EXPECT_EQ(o.command, "listen");
  EXPECT_EQ(o.context, "ctx");
  EXPECT_EQ(o.name, "me");
  EXPECT_TRUE(o.json);
  EXPECT_FALSE(o.verbose);

  // The value may be joined to its option with an equals sign, and options may stand on either
  // side of the context.
  o = Parse({"members", "--timeout=250", "ctx", "--verbose"}).options;
  EXPECT_EQ(o.command, "members");
  EXPECT_EQ(o.timeoutMs, 250);
  EXPECT_TRUE(o.verbose);
  EXPECT_TRUE(o.name.isEmpty()) << "no --as: the member picks corvel-<pid>";

  // --to takes "b" as its value, so the first free word after the context is "hello world", and
  // that becomes the text.
  o = Parse({"send", "ctx", "--to", "b", "--wait-for-recipient", "hello world"}).options;
  EXPECT_EQ(o.to, "b");
  EXPECT_TRUE(o.waitForRecipient);
  EXPECT_EQ(o.text, QByteArray("hello world"));
  EXPECT_FALSE(o.textFromStdin);
  EXPECT_EQ(o.timeoutMs, -1) << "the library's default applies";

  // For chat the name is the second plain word, not the value of --as.
  o = Parse({"chat", "ctx", "a", "--no-server", "--wait-for-recipient"}).options;
  EXPECT_EQ(o.name, "a");
  EXPECT_TRUE(o.noServer);
  EXPECT_TRUE(o.waitForRecipient);

  EXPECT_EQ(Parse({"demo", "--json"}).options.command, "demo");

  o = Parse({"listen", "ctx", "--count", "2", "--timeout=500"}).options;
  EXPECT_EQ(o.count, 2);
  EXPECT_EQ(o.timeoutMs, 500);
  // 0 stands for no limit, which is why --count 0 is refused when a user types it, as
  // BadUsageIsOneLineOfText checks.
  EXPECT_EQ(Parse({"listen", "ctx"}).options.count, 0) << "no limit";
  EXPECT_EQ(Parse({"listen", "ctx"}).options.timeoutMs, -1) << "no limit";

  EXPECT_TRUE(Parse({"send", "ctx", "--allow-self", "x"}).options.allowSelf);
  EXPECT_FALSE(Parse({"send", "ctx", "x"}).options.allowSelf);
}

TEST(Arguments, VersionComesBeforeAnySubcommand) {
  const ParseResult r = Parse({"--version"});
  EXPECT_TRUE(r.error.isEmpty());
  EXPECT_TRUE(r.options.version);
  // After a subcommand --version is looked up among that subcommand's options, and listen has none
  // of that name.
  EXPECT_EQ(Parse({"listen", "ctx", "--version"}).error.toStdString(),
            "unknown option \"--version\" for listen");
}

// The completion offers what the parser takes: every option listed is accepted.
TEST(Arguments, OptionTablesMatchTheParser) {
  EXPECT_EQ(CorvelTool::CommandNames(),
            QStringList({"listen", "members", "send", "status", "chat", "demo"}));
  // chat needs both a context and a name before it parses without error. The other subcommands get
  // the context alone, and demo gets no plain word.
  const QList<QByteArray> firstArgs = {"ctx", "name"};
  for (const QString& command : CorvelTool::CommandNames()) {
    const QStringList values = CorvelTool::ValueOptionsOf(command);
    for (const QString& option : CorvelTool::OptionsOf(command)) {
      QList<QByteArray> args = {command.toUtf8()};
      if (command == "chat") args << firstArgs;
      if (command != "chat" && command != "demo") args << "ctx";
      args << option.toUtf8();
      // The value "1" suits each kind of option: it is a whole number of at least 1 for --count, a
      // number of milliseconds for --timeout and a non-empty name for --as. For example, listen
      // gets "listen ctx --count 1".
      if (values.contains(option)) args << "1";
      const ParseResult r = Parse(args);
      EXPECT_TRUE(r.error.isEmpty()) << args.join(' ').constData() << ": " << r.error.toStdString();
    }
  }
}

TEST(Arguments, SendTextComesFromStdinWithDashOrWithoutText) {
  // A lone dash is a request to read stdin and not a text of one character; leaving the text out
  // means the same.
  EXPECT_TRUE(Parse({"send", "ctx", "-"}).options.textFromStdin);
  EXPECT_TRUE(Parse({"send", "ctx"}).options.textFromStdin);
  // After the bare double dash a word is text even when it looks like an option.
  const Options dashed = Parse({"send", "ctx", "--", "--not-an-option"}).options;
  EXPECT_FALSE(dashed.textFromStdin);
  EXPECT_EQ(dashed.text, QByteArray("--not-an-option"));
  // Bytes pass through as given, whatever the encoding.
  EXPECT_EQ(Parse({"send", "ctx", QByteArray("\xff\x01", 2)}).options.text,
            QByteArray("\xff\x01", 2));
}

TEST(Arguments, HelpWinsOverMissingArguments) {
  // "send --help" lacks its context and "chat ctx -h" lacks its name. Both would be errors without
  // the help option, so these rows show that help is settled before missing words are reported.
  for (const QList<QByteArray>& args : QList<QList<QByteArray>>{
           {"--help"}, {"-h"}, {"help"}, {"send", "--help"}, {"chat", "ctx", "-h"}}) {
    const ParseResult r = Parse(args);
    EXPECT_TRUE(r.error.isEmpty()) << args.join(' ').constData() << ": " << r.error.toStdString();
    EXPECT_TRUE(r.options.help) << args.join(' ').constData();
  }
  // The word after help is stored as the command, so the caller can tell which subcommand the help
  // is about.
  EXPECT_EQ(Parse({"help", "members"}).options.command, "members");
}

TEST(Arguments, OptionsMayComeBeforeTheSubcommand) {
  Options o = Parse({"--json", "members", "ctx"}).options;
  EXPECT_EQ(o.command, "members");
  EXPECT_EQ(o.context, "ctx");
  EXPECT_TRUE(o.json);

  // The parser must know that --as takes a value before it knows the subcommand. Otherwise "me"
  // would be read as the subcommand.
  o = Parse({"--as", "me", "--verbose", "listen", "--count=2", "ctx"}).options;
  EXPECT_EQ(o.command, "listen");
  EXPECT_EQ(o.name, "me") << "a value option takes the word after it";
  EXPECT_EQ(o.context, "ctx");
  EXPECT_EQ(o.count, 2);
  EXPECT_TRUE(o.verbose);

  // Help given first still lets the subcommand after it be recorded, just as "help send" does.
  EXPECT_EQ(Parse({"-h", "send"}).options.command, "send");
  EXPECT_TRUE(Parse({"--json", "--help"}).options.help);
  EXPECT_TRUE(Parse({"--help", "--json"}).error.isEmpty());
  // An early option is checked against the subcommand once that is known. --as is fine ahead of
  // listen but not ahead of chat, and the message quotes the word as typed, with its value.
  EXPECT_EQ(Parse({"--as=me", "chat", "ctx", "a"}).error.toStdString(),
            "unknown option \"--as=me\" for chat");
  // Options alone do not make a command line; only help, in the lines above, does without a
  // subcommand.
  EXPECT_EQ(Parse({"--json"}).error.toStdString(), "missing subcommand");
}

// Misuse of help and --version: the line alone, no usage after it.
TEST(Arguments, TopLevelMisuseIsBrief) {
  // The last row shows that any other word beside --version counts as an argument, even a valid
  // option that comes before it.
  const struct {
    QList<QByteArray> args;
    const char* error;
  } cases[] = {
      {{"help", "bogus"}, "help: unknown subcommand \"bogus\" (corvel --help lists them)"},
      {{"help", "send", "listen"}, "help takes one SUBCOMMAND at most"},
      {{"--version", "extra"}, "--version takes no arguments"},
      {{"--verbose", "--version"}, "--version takes no arguments"},
  };
  for (const auto& c : cases) {
    const ParseResult r = Parse(c.args);
    EXPECT_EQ(r.error.toStdString(), c.error) << c.args.join(' ').constData();
    EXPECT_TRUE(r.brief) << c.args.join(' ').constData();
  }
  // The contrast: an unknown subcommand is an ordinary usage error, so brief stays false.
  EXPECT_FALSE(Parse({"shout"}).brief);
}

TEST(Arguments, BadUsageIsOneLineOfText) {
  // Some rows differ only slightly and pin down separate rules. An empty context is not a missing
  // one. "-5" after --timeout is taken as its value and refused as a number, not as an option.
  // "--json=yes" is unknown as a whole, because --json takes no value. An option that one
  // subcommand has, such as --to, is still unknown to another.
  const struct {
    QList<QByteArray> args;
    const char* error;
  } cases[] = {
      {{}, "missing subcommand"},
      {{"shout", "ctx"}, "unknown subcommand \"shout\""},
      {{"listen"}, "missing CONTEXT"},
      {{"listen", ""}, "CONTEXT must not be empty"},
      {{"chat", "ctx"}, "missing NAME"},
      {{"listen", "ctx", "extra"}, "unexpected argument \"extra\""},
      {{"send", "ctx", "one", "two"}, "unexpected argument \"two\""},
      {{"members", "ctx", "--timeout", "soon"},
       "--timeout needs a whole number of milliseconds, not \"soon\""},
      {{"members", "ctx", "--timeout", "-5"},
       "--timeout needs a whole number of milliseconds, not \"-5\""},
      {{"members", "ctx", "--timeout"}, "--timeout needs a value"},
      {{"send", "ctx", "--timeout=1.5", "x"},
       "--timeout needs a whole number of milliseconds, not \"1.5\""},
      {{"listen", "ctx", "--as", ""}, "--as needs a non-empty NAME"},
      {{"listen", "ctx", "--to", "b"}, "unknown option \"--to\" for listen"},
      {{"chat", "ctx", "a", "--timeout", "5"}, "unknown option \"--timeout\" for chat"},
      {{"send", "ctx", "--no-server", "x"}, "unknown option \"--no-server\" for send"},
      {{"listen", "ctx", "--json=yes"}, "unknown option \"--json=yes\" for listen"},
      {{"listen", "ctx", "--count", "0"},
       "--count needs a whole number of messages, at least 1, not \"0\""},
      {{"listen", "ctx", "--count=many"},
       "--count needs a whole number of messages, at least 1, not \"many\""},
      {{"members", "ctx", "--count", "1"}, "unknown option \"--count\" for members"},
      {{"listen", "ctx", "--allow-self"}, "unknown option \"--allow-self\" for listen"},
  };
  for (const auto& c : cases) {
    const ParseResult r = Parse(c.args);
    EXPECT_EQ(r.error.toStdString(), c.error) << c.args.join(' ').constData();
    // The caller can print the error as a single line only if the message has no line break of its
    // own.
    EXPECT_FALSE(r.error.contains('\n'));
  }
}
