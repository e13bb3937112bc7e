// The one table of subcommands: the parser, the dispatch, the help texts,
// the manual page and the completions are all made from it.
#pragma once

#include <QList>
#include <QString>
#include <QStringList>

namespace CorvelTool {

struct Options;
class Interrupts;

struct OptionInfo {
  const char* name;   // "--as"
  const char* value;  // what it takes ("NAME", "MS"); nullptr for a flag
  const char* help;   // one sentence, wrapped when shown
};

struct Subcommand {
  const char* name;
  const char* summary;      // a few words, for the overview and the completions
  QStringList positionals;  // required, in order
  bool optionalText;        // send's trailing [TEXT | -]
  QList<OptionInfo> options;
  const char* about;  // the text before the options
  const char* after;  // the text after them; may be empty
  bool printsEvents;  // its help shows the events
  int (*run)(const Options& options, Interrupts& interrupts);
};

// In the order the help shows them.
const QList<Subcommand>& Subcommands();
const Subcommand* FindSubcommand(const QString& name);
// Accepted by every subcommand, before or after its name.
const QList<OptionInfo>& CommonOptions();

}  // namespace CorvelTool
