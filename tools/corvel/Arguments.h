// The command line: which subcommand, its positional arguments and options.
// Parsing never exits or prints; a failure comes back as one line of text.
#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

namespace CorvelTool {

struct Options {
  QString command;  // a subcommand's name; empty for the top-level help
  QString context;
  QString name;  // --as, or chat's NAME; empty: corvel-<pid>
  QString to;    // send --to; empty: every member
  QByteArray text;
  bool textFromStdin = false;
  int timeoutMs = -1;  // -1: Context::defaultWaitTimeout (listen: no limit)
  int count = 0;       // listen --count; 0: no limit
  bool json = false;
  bool verbose = false;
  bool help = false;
  bool version = false;  // corvel --version
  bool noServer = false;
  bool waitForRecipient = false;
  bool allowSelf = false;
};

struct ParseResult {
  Options options;
  QString error;       // empty on success
  bool brief = false;  // the error alone, without the usage lines after it
};

// args: the program's arguments without the program name.
ParseResult ParseArguments(const QList<QByteArray>& args);

// A whole, non-negative number (of milliseconds, of messages); false otherwise.
bool ParseWholeNumber(const QByteArray& text, int* number);

// The subcommands, in the order the help shows them.
QStringList CommandNames();
// Every option that command accepts, --help included.
QStringList OptionsOf(const QString& command);
// The options of command that take a value.
QStringList ValueOptionsOf(const QString& command);

}  // namespace CorvelTool
