// Where the tool's lines go: events to stdout, flushed line by line (readers
// are often pipes); failures to stderr, or to stdout as error events with --json.
#pragma once

#include <QByteArray>
#include <QString>

#include "Format.h"

namespace CorvelTool {

class Output {
 public:
  Output(bool json, const QString& command) : format(json), command(command) {}

  void Line(const QByteArray& line) const;
  void Fail(const QString& message) const;

  const Formatter format;

 private:
  const QString command;
};

// A line on stderr, flushed.
void PrintError(const QByteArray& line);

}  // namespace CorvelTool
