/*
 * Turns each chat event into one line, either a JSON object built with JsonLine or readable text.
 * Names, descriptions and payloads come from outside, so the readable form passes them through
 * Escaped, which keeps them on one line and stops them from steering the terminal. Payloads may be
 * arbitrary bytes: IsValidUtf8 decides whether Message prints them as text or as base64, and
 * Escaped relies on that check or on QString's own conversion for valid input.
 */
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
    // 0xe0 0x9f 0xbf would spell U+07FF, which fits in two bytes; the first code point that needs
    // three, U+0800, is 0xe0 0xa0 0x80.
    if (lead == 0xe0) *low = 0xa0;
    // 0xed 0xa0 0x80 would be U+D800, the first surrogate.
    if (lead == 0xed) *high = 0x9f;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    *length = 4;
    // Below 0x90 the value would be under U+10000 and fit in three bytes.
    if (lead == 0xf0) *low = 0x90;
    // 0xf4 0x90 0x80 0x80 would be U+110000, one past the last code point.
    if (lead == 0xf4) *high = 0x8f;
  } else {
    // A stray continuation byte, 0xc0 or 0xc1 (always overlong), or 0xf5 and up. length stays
    // unset here, so callers must test the result first.
    return false;
  }
  return true;
}

bool IsContinuation(unsigned char c) { return c >= 0x80 && c <= 0xbf; }

QByteArray Hex(unsigned value, int digits) {
  return QByteArray::number(value, 16).rightJustified(digits, '0');
}

// The escape for the ASCII byte c, or "" when it is shown as it is.
QByteArray AsciiEscape(unsigned char c) {
  switch (c) {
    // Doubled so that a typed backslash and n cannot be mistaken for an escaped line end.
    case '\\':
      return "\\\\";
    case '\n':
      return "\\n";
    case '\r':
      return "\\r";
    case '\t':
      return "\\t";
    default:
      break;
  }
  if (c < 0x20 || c == 0x7f) return "\\x" + Hex(c, 2);
  return QByteArray();
}

// The code point of a two- or three-byte sequence at p that a terminal
// would act on (C1 controls, the bidirectional embeddings, overrides and
// isolates) or that readers take for a line end (U+2028, U+2029), or 0.
unsigned ControlCodePoint(const unsigned char* p, int left) {
  // After the lead 0xc2 the code point equals the second byte: 0xc2 0x85 is U+0085. From 0xa0 on
  // these are ordinary Latin-1 characters.
  if (left >= 2 && p[0] == 0xc2 && p[1] <= 0x9f) return p[1];
  if (left < 3 || p[0] != 0xe2) return 0;
  // The lead 0xe2 contributes 0x2000 and the other two bytes six bits each: 0xe2 0x80 0xae gives
  // 0x202e, the right-to-left override.
  const unsigned point = 0x2000u | (unsigned(p[1] & 0x3f) << 6) | (p[2] & 0x3fu);
  const bool bidi = (point >= 0x202a && point <= 0x202e) || (point >= 0x2066 && point <= 0x2069);
  const bool lineEnd = point == 0x2028 || point == 0x2029;
  return bidi || lineEnd ? point : 0;
}

// A readable line's outside text: a name, a payload, a description.
QByteArray Shown(const QString& text) { return Escaped(text.toUtf8()); }

}  // namespace

bool IsValidUtf8(const QByteArray& bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.constData());
  const int size = bytes.size();
  for (int i = 0; i < size;) {
    int length;
    unsigned char low, high;
    // The order matters: length is set only when the shape is accepted, and a sequence cut off by
    // the end is refused before its later bytes are read.
    if (!SequenceShape(p[i], &length, &low, &high) || i + length > size) return false;
    if (length > 1 && (p[i + 1] < low || p[i + 1] > high)) return false;
    // Only the second byte has a narrowed range; the third and fourth may be any continuation
    // byte.
    for (int k = 2; k < length; ++k) {
      if (!IsContinuation(p[i + k])) return false;
    }
    i += length;
  }
  return true;
}

QByteArray Escaped(const QByteArray& utf8) {
  const auto* p = reinterpret_cast<const unsigned char*>(utf8.constData());
  const int size = utf8.size();
  QByteArray out;
  out.reserve(size);
  for (int i = 0; i < size;) {
    if (p[i] < 0x80) {
      const QByteArray escape = AsciiEscape(p[i]);
      out += escape.isEmpty() ? QByteArray(1, static_cast<char>(p[i])) : escape;
      ++i;
    } else if (const unsigned point = ControlCodePoint(p + i, size - i)) {
      out += "\\u" + Hex(point, 4);
      // Steps over the whole sequence: points below 0x100 came from two bytes, the others from
      // three.
      i += point < 0x100 ? 2 : 3;
    } else {
      // Other multi-byte characters are copied one byte at a time. Their continuation bytes stay
      // below 0xc0, so none can pass for the lead 0xc2 or 0xe2 on a later turn.
      out += static_cast<char>(p[i++]);
    }
  }
  return out;
}

QString OversizeReason(qint64 size) {
  // A message of exactly the limit, 134217728 bytes, is still allowed.
  if (size <= messageSizeLimit) return QString();
  return QStringLiteral("%1 bytes, larger than the limit of %2 bytes")
      .arg(size)
      .arg(messageSizeLimit);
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
  // Reached for Unknown and also for a value outside the listed ones.
  return QStringLiteral("Unknown");
}

QByteArray Formatter::Joined(const QString& who) const {
  if (json) return JsonLine("joined").Str("who", who).Text();
  return Shown(who) + " joined";
}

QByteArray Formatter::Quit(const QString& who) const {
  if (json) return JsonLine("quit").Str("who", who).Text();
  return Shown(who) + " quit";
}

QByteArray Formatter::Message(const QString& from, const QByteArray& what) const {
  const bool text = IsValidUtf8(what);
  if (json) {
    JsonLine line("message");
    line.Str("from", from);
    // The key tells a reader how to decode the payload: "text" as it is, "base64" for bytes such
    // as 0xff 0x00, which become "/wA=".
    return (text ? line.Utf8("text", what) : line.Utf8("base64", what.toBase64())).Text();
  }
  if (text) return "message from " + Shown(from) + ": " + Escaped(what);
  // Counts the raw payload, not the longer base64 text.
  return "message from " + Shown(from) + " (" + QByteArray::number(what.size()) +
         " bytes, not UTF-8, base64): " + what.toBase64();
}

QByteArray Formatter::Said(MessageId id, const QString& recipient) const {
  if (json) return JsonLine("said").Int("id", id).Str("to", recipient).Text();
  const QByteArray to = recipient.isEmpty() ? QByteArray("every member") : Shown(recipient);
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
  if (!description.isEmpty()) text += " (" + Shown(description) + ")";
  return text;
}

QByteArray Formatter::Members(const QStringList& members, const QString& self) const {
  if (json) return JsonLine("members").List("members", members).Str("self", self).Text();
  QStringList shown;
  // The mark is for people only; the JSON form leaves the names unchanged and gives self under its
  // own key.
  for (const QString& name : members) shown << (name == self ? name + " (me)" : name);
  return "members: " + (shown.isEmpty() ? QByteArray("none yet") : Shown(shown.join(", ")));
}

QByteArray Formatter::Wait(const QString& what, const QString& who, bool ok) const {
  if (json) {
    JsonLine line("wait");
    line.Str("what", what).Bool("ok", ok);
    if (!who.isEmpty()) line.Str("who", who);
    return line.Text();
  }
  const QByteArray subject = what == QLatin1String("member") ? "member " + Shown(who)
                             : what == QLatin1String("sent") ? QByteArray("sent messages")
                                                             : what.toUtf8();
  return "wait for " + subject + ": " + (ok ? "ok" : "timed out");
}

QByteArray Formatter::Error(const QString& message) const {
  if (json) return JsonLine("error").Str("message", message).Text();
  return "error: " + Shown(message);
}

}  // namespace CorvelTool
