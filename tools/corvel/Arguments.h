// The command line: which subcommand, its positional arguments and options.
// Parsing never exits or prints; a failure comes back as one line of text.
#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

namespace CorvelTool {

struct Options {
  QString command;  // listen, members, send, chat, demo; empty for the top-level help
  QString context;
  QString name;  // --as, or chat's NAME; empty: corvel-<pid>
  QString to;    // send --to; empty: every member
  QByteArray text;
  bool textFromStdin = false;
  int timeoutMs = -1;  // -1: Context::defaultWaitTimeout
  bool json = false;
  bool verbose = false;
  bool help = false;
  bool noServer = false;
  bool waitForRecipient = false;
};

struct ParseResult {
  Options options;
  QString error;  // empty on success
};

// args: the program's arguments without the program name.
ParseResult ParseArguments(const QList<QByteArray>& args);

// A whole, non-negative number of milliseconds; false otherwise.
bool ParseMilliseconds(const QByteArray& text, int* ms);

}  // namespace CorvelTool
