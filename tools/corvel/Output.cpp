#include "Output.h"

#include <cstdio>

#include "Commands.h"

namespace CorvelTool {

namespace {

bool Write(std::FILE* file, const QByteArray& line) {
  std::fwrite(line.constData(), 1, static_cast<size_t>(line.size()), file);
  std::fputc('\n', file);
  return std::fflush(file) == 0 && !std::ferror(file);
}

}  // namespace

// A reader that went away (`corvel listen ctx | head -1`) ends the run, and
// the context is still left properly.
void Output::Line(const QByteArray& line) const {
  static bool readerGone = false;
  if (!Write(stdout, line) && !readerGone) {
    readerGone = true;
    FinishLoop(ExitFailed);
  }
}

void Output::Fail(const QString& message) const {
  if (format.json) {
    Line(format.Error(message));
  } else {
    PrintError("corvel " + command.toUtf8() + ": " + Escaped(message.toUtf8()));
  }
}

void PrintError(const QByteArray& line) { (void)Write(stderr, line); }

}  // namespace CorvelTool
