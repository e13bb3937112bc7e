// The lines that the tool prints for each event: human-readable by default,
// one JSON object per line with --json. Pure functions of their arguments.
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include "Corvel.h"

namespace CorvelTool {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool IsValidUtf8(const QByteArray& bytes);

// Valid UTF-8 made safe for a terminal: backslash, C0 and C1 control
// characters, DEL, the bidirectional overrides and the line and paragraph
// separators U+2028 and U+2029 come out as backslash escapes (\n, \t, \r,
// \\, \xHH, \uHHHH); everything else is kept.
QByteArray Escaped(const QByteArray& utf8);

// The library's limit on one message: a larger one gets NotSent, with no
// description, and is never written.
constexpr qint64 messageSizeLimit = 128 * 1024 * 1024;

// Why a message of size bytes was not sent, when it is over the limit; else "".
QString OversizeReason(qint64 size);

// "Ok", "Unknown", "NotSent", "NotWritten", "NoRecipient".
QString CodeName(Kestro::Corvel::ErrorCode code);

class Formatter {
 public:
  explicit Formatter(bool json) : json(json) {}

  QByteArray Joined(const QString& who) const;
  QByteArray Quit(const QString& who) const;
  QByteArray Message(const QString& from, const QByteArray& what) const;
  // recipient empty: every member.
  QByteArray Said(Kestro::Corvel::MessageId id, const QString& recipient) const;
  QByteArray Result(Kestro::Corvel::MessageId id, Kestro::Corvel::ErrorCode code,
                    const QString& description) const;
  QByteArray Members(const QStringList& members, const QString& self) const;
  // what: "member" (with who) or "sent".
  QByteArray Wait(const QString& what, const QString& who, bool ok) const;
  QByteArray Error(const QString& message) const;

  const bool json;
};

}  // namespace CorvelTool
