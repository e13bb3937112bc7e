// The commands of `corvel chat`, one per input line.
#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

namespace CorvelTool {

struct ChatCommand {
  enum Kind { None, Say, To, Members, WaitMember, WaitSent, Sleep, Quit, Invalid };
  Kind kind = None;  // None: an empty line or a comment
  QString name;      // to, wait-member
  QByteArray text;   // say, to
  int ms = -1;       // wait-member, wait-sent (-1: the default time-out), sleep
  QString error;     // Invalid
};

// line: without its line end; a trailing carriage return is ignored.
ChatCommand ParseChatLine(QByteArray line);

// Splits complete lines off the front of buffer.
QList<QByteArray> TakeLines(QByteArray* buffer);

}  // namespace CorvelTool
