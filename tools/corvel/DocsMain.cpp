// corvel-docs man|bash-completion|zsh-completion: writes the manual page or the completion
// script to stdout; run by the build, not installed.
#include <cstdio>
#include <cstring>

#include "Manual.h"

int main(int argc, char** argv) {
  const char* what = argc == 2 ? argv[1] : "";
  QString text;
  if (std::strcmp(what, "man") == 0) text = CorvelTool::ManPage();
  if (std::strcmp(what, "bash-completion") == 0) text = CorvelTool::BashCompletion();
  if (std::strcmp(what, "zsh-completion") == 0) text = CorvelTool::ZshCompletion();
  if (text.isEmpty()) {
    std::fputs("usage: corvel-docs man|bash-completion|zsh-completion\n", stderr);
    return 2;
  }
  std::fputs(text.toUtf8().constData(), stdout);
  return 0;
}
