#include "Format.h"

#include "Json.h"

namespace CorvelTool {

using Kestro::Corvel::ErrorCode;
using Kestro::Corvel::MessageId;

namespace {

// Length of the sequence that lead starts, and the lowest allowed value of
// its second byte, so that overlong forms and surrogates are refused.
bool SequenceShape(unsigned char lead, int* length, unsigned char* low, unsigned char* high) {
  *low = 0x80;
  *high = 0xbf;
  if (lead < 0x80) {
    *length = 1;
  } else if (lead >= 0xc2 && lead <= 0xdf) {
    *length = 2;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    *length = 3;
    if (lead == 0xe0) *low = 0xa0;
    if (lead == 0xed) *high = 0x9f;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    *length = 4;
    if (lead == 0xf0) *low = 0x90;
    if (lead == 0xf4) *high = 0x8f;
  } else {
    return false;
  }
  return true;
}

bool IsContinuation(unsigned char c) { return c >= 0x80 && c <= 0xbf; }

}  // namespace

bool IsValidUtf8(const QByteArray& bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.constData());
  const int size = bytes.size();
  for (int i = 0; i < size;) {
    int length;
    unsigned char low, high;
    if (!SequenceShape(p[i], &length, &low, &high) || i + length > size) return false;
    if (length > 1 && (p[i + 1] < low || p[i + 1] > high)) return false;
    for (int k = 2; k < length; ++k) {
      if (!IsContinuation(p[i + k])) return false;
    }
    i += length;
  }
  return true;
}

QString CodeName(ErrorCode code) {
  switch (code) {
    case Kestro::Corvel::Ok:
      return QStringLiteral("Ok");
    case Kestro::Corvel::NotSent:
      return QStringLiteral("NotSent");
    case Kestro::Corvel::NotWritten:
      return QStringLiteral("NotWritten");
    case Kestro::Corvel::NoRecipient:
      return QStringLiteral("NoRecipient");
    case Kestro::Corvel::Unknown:
      break;
  }
  return QStringLiteral("Unknown");
}

QByteArray Formatter::Joined(const QString& who) const {
  if (json) return JsonLine("joined").Str("who", who).Text();
  return who.toUtf8() + " joined";
}

QByteArray Formatter::Quit(const QString& who) const {
  if (json) return JsonLine("quit").Str("who", who).Text();
  return who.toUtf8() + " quit";
}

QByteArray Formatter::Message(const QString& from, const QByteArray& what) const {
  const bool text = IsValidUtf8(what);
  if (json) {
    JsonLine line("message");
    line.Str("from", from);
    return (text ? line.Utf8("text", what) : line.Utf8("base64", what.toBase64())).Text();
  }
  if (text) return "message from " + from.toUtf8() + ": " + what;
  return "message from " + from.toUtf8() + " (" + QByteArray::number(what.size()) +
         " bytes, not UTF-8, base64): " + what.toBase64();
}

QByteArray Formatter::Said(MessageId id, const QString& recipient) const {
  if (json) return JsonLine("said").Int("id", id).Str("to", recipient).Text();
  const QByteArray to = recipient.isEmpty() ? QByteArray("every member") : recipient.toUtf8();
  return "said #" + QByteArray::number(id) + " to " + to;
}

QByteArray Formatter::Result(MessageId id, ErrorCode code, const QString& description) const {
  if (json) {
    JsonLine line("result");
    line.Int("id", id).Str("code", CodeName(code));
    if (!description.isEmpty()) line.Str("description", description);
    return line.Text();
  }
  QByteArray text = "result #" + QByteArray::number(id) + ": " + CodeName(code).toUtf8();
  if (!description.isEmpty()) text += " (" + description.toUtf8() + ")";
  return text;
}

QByteArray Formatter::Members(const QStringList& members, const QString& self) const {
  if (json) return JsonLine("members").List("members", members).Str("self", self).Text();
  QStringList shown;
  for (const QString& name : members) shown << (name == self ? name + " (me)" : name);
  return "members: " + (shown.isEmpty() ? QByteArray("none yet") : shown.join(", ").toUtf8());
}

QByteArray Formatter::Wait(const QString& what, const QString& who, bool ok) const {
  if (json) {
    JsonLine line("wait");
    line.Str("what", what).Bool("ok", ok);
    if (!who.isEmpty()) line.Str("who", who);
    return line.Text();
  }
  const QByteArray subject = what == QLatin1String("member") ? "member " + who.toUtf8()
                             : what == QLatin1String("sent") ? QByteArray("sent messages")
                                                             : what.toUtf8();
  return "wait for " + subject + ": " + (ok ? "ok" : "timed out");
}

QByteArray Formatter::Error(const QString& message) const {
  if (json) return JsonLine("error").Str("message", message).Text();
  return "error: " + message.toUtf8();
}

}  // namespace CorvelTool
