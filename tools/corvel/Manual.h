// The manual page and the completions, made from the help texts and the
// subcommand table at build time so that they cannot drift from the program.
#pragma once

#include <QString>

namespace CorvelTool {

// corvel(1) in man(7) markup.
QString ManPage();
// A bash completion script for subcommands and their options.
QString BashCompletion();
// The same for zsh, as the function file _corvel.
QString ZshCompletion();

}  // namespace CorvelTool
