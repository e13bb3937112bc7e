/*
 * Turns raw input into chat commands: TakeLines cuts complete lines off a byte buffer and
 * ParseChatLine makes one ChatCommand of each line. Malformed input never fails the call; it comes
 * back as an Invalid command that carries its message, and blank or comment lines as None.
 */
#include "ChatScript.h"

#include <QList>

#include "Arguments.h"

namespace CorvelTool {

namespace {

// The first word of text and what follows the single space after it.
QByteArray SplitWord(const QByteArray& text, QByteArray* rest) {
  // Just one space is dropped, so further ones belong to rest: say followed by two spaces and hi
  // keeps a leading space in its text.
  const int space = text.indexOf(' ');
  *rest = space < 0 ? QByteArray() : text.mid(space + 1);
  return space < 0 ? text : text.left(space);
}

ChatCommand Invalid(const QString& error) {
  ChatCommand command;
  command.kind = ChatCommand::Invalid;
  command.error = error;
  return command;
}

// An optional or required time in milliseconds; sets ms or returns an error.
QString ReadMs(const QByteArray& text, bool required, const char* usage, int* ms) {
  if (text.isEmpty() && !required) return QString();
  if (!ParseWholeNumber(text, ms)) return QStringLiteral("usage: ") + usage;
  return QString();
}

ChatCommand Parse(const QByteArray& word, const QByteArray& rest) {
  ChatCommand c;
  QString error;
  if (word == "say") {
    c.kind = ChatCommand::Say;
    c.text = rest;
  } else if (word == "to") {
    c.kind = ChatCommand::To;
    QByteArray text;
    c.name = QString::fromUtf8(SplitWord(rest, &text));
    c.text = text;
    if (c.name.isEmpty()) error = QStringLiteral("usage: to NAME TEXT");
  } else if (word == "members" || word == "quit") {
    c.kind = word == "quit" ? ChatCommand::Quit : ChatCommand::Members;
    if (!rest.isEmpty()) error = QString::fromUtf8(word) + " takes no arguments";
  } else if (word == "wait-member") {
    c.kind = ChatCommand::WaitMember;
    QByteArray ms;
    c.name = QString::fromUtf8(SplitWord(rest, &ms));
    // wait-member bob leaves ms at -1, the default time-out; wait-member bob 500 sets 500.
    error = c.name.isEmpty() ? QStringLiteral("usage: wait-member NAME [MS]")
                             : ReadMs(ms, false, "wait-member NAME [MS]", &c.ms);
  } else if (word == "wait-sent") {
    c.kind = ChatCommand::WaitSent;
    error = ReadMs(rest, false, "wait-sent [MS]", &c.ms);
  } else if (word == "sleep") {
    c.kind = ChatCommand::Sleep;
    error = ReadMs(rest, true, "sleep MS", &c.ms);
  } else {
    error = "unknown command \"" + QString::fromUtf8(word) + "\"";
  }
  return error.isEmpty() ? c : Invalid(error);
}

}  // namespace

ChatCommand ParseChatLine(QByteArray line) {
  if (line.endsWith('\r')) line.chop(1);
  // The trimmed copies serve this test only; a command after leading spaces has an empty first
  // word and becomes an unknown command.
  if (line.trimmed().isEmpty() || line.trimmed().startsWith('#')) return ChatCommand();
  QByteArray rest;
  const QByteArray word = SplitWord(line, &rest);
  return Parse(word, rest);
}

QList<QByteArray> TakeLines(QByteArray* buffer) {
  QList<QByteArray> lines;
  int start = 0;
  for (int end; (end = buffer->indexOf('\n', start)) >= 0; start = end + 1) {
    lines << buffer->mid(start, end - start);
  }
  // Bytes after the last line end stay in buffer, to be completed by the next input.
  buffer->remove(0, start);
  return lines;
}

}  // namespace CorvelTool
