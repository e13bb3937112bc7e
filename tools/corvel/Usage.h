// Usage lines and --help texts.
#pragma once

#include <QString>

namespace CorvelTool {

// The one-line synopsis of a subcommand, or of the program when command is empty.
QString Synopsis(const QString& command);
// The full --help text of a subcommand, or of the program when command is empty.
QString HelpText(const QString& command);

// The pieces of the help texts, for the manual page.
QString Summary();
QString Details(const QString& command);  // a subcommand's text after its synopsis
QString EventsText();
QString CommonOptionsText();
QString ExitStatusText();

// The --version line: the library's version and the Qt it was built with,
// and runningQt (qVersion()) when that differs.
QString VersionText(const char* runningQt);

}  // namespace CorvelTool
