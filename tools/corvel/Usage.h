// Usage lines and --help texts.
#pragma once

#include <QString>

namespace CorvelTool {

bool IsCommand(const QString& name);
// The one-line synopsis of a subcommand, or of the program when command is empty.
QString Synopsis(const QString& command);
// The full --help text of a subcommand, or of the program when command is empty.
QString HelpText(const QString& command);

}  // namespace CorvelTool
