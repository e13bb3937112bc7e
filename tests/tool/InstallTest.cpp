// A real `cmake --install` into a temporary prefix: the manual page renders
// with the help texts in it, and the installed completion is valid bash that
// offers the subcommands and each one's options.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>

#include "Arguments.h"
#include "ToolProcess.h"
#include "Usage.h"

namespace {

// Lines without their indentation and with single spaces, as groff lays them out.
QStringList Normalised(const QString& text) {
  // simplified() trims each line and turns every inner run of whitespace into one space, and empty
  // lines are dropped. The page's margins and paragraph gaps therefore play no part in the
  // comparison, but the line breaks still do.
  QStringList lines;
  for (const QString& line : text.split('\n')) {
    const QString simple = line.simplified();
    if (!simple.isEmpty()) lines << simple;
  }
  return lines;
}

// Runs one real install for the whole suite and shares its prefix between the tests, which only
// read from it. Path() and Complete() need that prefix, so they work only between SetUpTestSuite
// and TearDownTestSuite, which removes the folder again.
class Installed : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    prefix = new QTemporaryDir;
    ASSERT_TRUE(prefix->isValid());
    const CorvelTest::ProgramRun install = CorvelTest::RunProgram(
        CMAKE_COMMAND_PATH, {"--install", BUILD_DIR, "--prefix", prefix->path()});
    ASSERT_EQ(install.exitCode, 0) << install.out.toStdString() << install.err.toStdString();
  }
  static void TearDownTestSuite() { delete prefix; }

  static QString Path(const char* relative) { return prefix->filePath(relative); }

  // COMPREPLY for the words of a command line, the last one being completed.
  static QStringList Complete(const QStringList& words) {
    // Single quotes keep an empty word as a word of its own: {"corvel", ""} becomes
    // COMP_WORDS=('corvel' '') with COMP_CWORD=1. A word holding a single quote would end the
    // quoting early, so callers must not pass one.
    QStringList quoted;
    for (const QString& word : words) quoted << "'" + word + "'";
    // Sets the variables bash itself would set on Tab, calls the completion function directly and
    // prints one candidate a line. With no candidates printf still prints a bare newline, which
    // SkipEmptyParts below turns into an empty list.
    const QString script = "source '" + Path("share/bash-completion/completions/corvel") +
                           "'; COMP_WORDS=(" + quoted.join(' ') +
                           "); COMP_CWORD=" + QString::number(words.size() - 1) +
                           "; _corvel; printf '%s\\n' \"${COMPREPLY[@]}\"";
    const CorvelTest::ProgramRun run = CorvelTest::RunProgram("bash", {"-c", script});
    EXPECT_EQ(run.exitCode, 0) << run.err.toStdString();
    return QString::fromUtf8(run.out).split('\n', Qt::SkipEmptyParts);
  }

  static QTemporaryDir* prefix;
};

QTemporaryDir* Installed::prefix = nullptr;

TEST_F(Installed, ProgramManualPageAndCompletionAreInPlace) {
  for (const char* file :
       {"bin/corvel", "share/man/man1/corvel.1", "share/bash-completion/completions/corvel",
        "share/zsh/site-functions/_corvel"}) {
    EXPECT_TRUE(QFile::exists(Path(file))) << file;
  }
}

TEST_F(Installed, ManualPageRendersEveryHelpText) {
  // This first run is for diagnostics: -z suppresses the page and -ww turns on all warnings. groff
  // can warn and still exit with 0, so stderr has to be empty as well.
  const CorvelTest::ProgramRun man = CorvelTest::RunProgram(
      "groff", {"-man", "-Tutf8", "-P-cbou", "-ww", "-z", "-b", Path("share/man/man1/corvel.1")});
  EXPECT_EQ(man.exitCode, 0);
  EXPECT_TRUE(man.err.isEmpty()) << "groff warnings: " << man.err.toStdString();

  // The options passed on by -P stop the terminal driver from writing colour escapes and
  // overstrikes, which would otherwise sit inside the words and defeat the comparison.
  const CorvelTest::ProgramRun shown = CorvelTest::RunProgram(
      "groff", {"-man", "-Tutf8", "-P-cbou", Path("share/man/man1/corvel.1")});
  ASSERT_EQ(shown.exitCode, 0) << shown.err.toStdString();
  const QStringList page = Normalised(QString::fromUtf8(shown.out));
  QStringList expected = Normalised(CorvelTool::EventsText() + CorvelTool::CommonOptionsText() +
                                    CorvelTool::ExitStatusText());
  for (const QString& command : CorvelTool::CommandNames()) {
    expected << Normalised(CorvelTool::Synopsis(command) + "\n" + CorvelTool::Details(command));
  }
  // contains() on a string list compares whole lines, so a help line that groff joined to its
  // neighbour or wrapped counts as missing.
  for (const QString& line : expected) {
    EXPECT_TRUE(page.contains(line)) << "not in the manual page: " << line.toStdString();
  }
}

TEST_F(Installed, CompletionIsValidBashAndOffersCommandsAndOptions) {
  // With -n bash parses the script without running it; the completions further down do run it.
  const CorvelTest::ProgramRun syntax =
      CorvelTest::RunProgram("bash", {"-n", Path("share/bash-completion/completions/corvel")});
  EXPECT_EQ(syntax.exitCode, 0) << syntax.err.toStdString();

  // The lists are compared with their order, so "help" has to come after the subcommands.
  EXPECT_EQ(Complete({"corvel", ""}), CorvelTool::CommandNames() + QStringList{"help"});
  EXPECT_EQ(Complete({"corvel", "--"}),
            QStringList({"--json", "--verbose", "--help", "--version"}));
  EXPECT_EQ(Complete({"corvel", "--json", "me"}), QStringList{"members"}) << "options first";
  EXPECT_EQ(Complete({"corvel", "--json", "listen", "ctx", "--c"}), QStringList{"--count"});
  EXPECT_EQ(Complete({"corvel", "me"}), QStringList{"members"});
  EXPECT_EQ(Complete({"corvel", "help", "c"}), QStringList{"chat"});
  // Ties the script to the program's own option table: an option added to one and not to the other
  // fails here.
  for (const QString& command : CorvelTool::CommandNames()) {
    EXPECT_EQ(Complete({"corvel", command, "ctx", "--"}), CorvelTool::OptionsOf(command))
        << command.toStdString();
  }
  EXPECT_EQ(Complete({"corvel", "listen", "ctx", "--c"}), QStringList{"--count"});
  EXPECT_EQ(Complete({"corvel", "send", "ctx", "--wait"}), QStringList{"--wait-for-recipient"});
  EXPECT_TRUE(Complete({"corvel", "send", "ctx", "--to", ""}).isEmpty()) << "a name is not guessed";
  EXPECT_TRUE(Complete({"corvel", "listen", ""}).isEmpty()) << "nor a context";
}

}  // namespace
