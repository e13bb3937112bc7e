#include "Output.h"

#include <cstdio>

namespace CorvelTool {

namespace {

void Write(std::FILE* file, const QByteArray& line) {
  std::fwrite(line.constData(), 1, static_cast<size_t>(line.size()), file);
  std::fputc('\n', file);
  std::fflush(file);
}

}  // namespace

void Output::Line(const QByteArray& line) const { Write(stdout, line); }

void Output::Fail(const QString& message) const {
  if (format.json) {
    Line(format.Error(message));
  } else {
    PrintError("corvel " + command.toUtf8() + ": " + message.toUtf8());
  }
}

void PrintError(const QByteArray& line) { Write(stderr, line); }

}  // namespace CorvelTool
