/*
 * Builds a JSON object as text, piece by piece. The constructor opens the brace and writes "event"
 * first; each adder then writes its key through Key, appends a value and returns the line for
 * chaining. The closing brace is added only to the copy that Text returns, so the stored text
 * stays open.
 */
#include "Json.h"

namespace CorvelTool {

namespace {

// A byte-order mark travels escaped: some UTF-8 decoders drop it silently,
// and the payload must come back whole. U+2028 and U+2029 too: readers that
// split on every Unicode line end would cut the line there.
const struct {
  const char* bytes;
  const char* escape;
} threeByteEscapes[] = {
    {"\xef\xbb\xbf", "\\ufeff"},
    {"\xe2\x80\xa8", "\\u2028"},
    {"\xe2\x80\xa9", "\\u2029"},
};

const char* ThreeByteEscape(const QByteArray& utf8, int at) {
  // All table entries start at 0xe0 or above, so ASCII and two-byte characters skip the copy
  // below.
  if (static_cast<unsigned char>(utf8.at(at)) < 0xe0) return nullptr;
  // Near the end mid returns fewer than three bytes, which match no entry.
  const QByteArray three = utf8.mid(at, 3);
  for (const auto& e : threeByteEscapes) {
    if (three == e.bytes) return e.escape;
  }
  return nullptr;
}

}  // namespace

void AppendJsonString(QByteArray* out, const QByteArray& utf8) {
  static const char hex[] = "0123456789abcdef";
  out->append('"');
  for (int i = 0; i < utf8.size(); ++i) {
    const char c = utf8.at(i);
    const auto u = static_cast<unsigned char>(c);
    if (const char* escape = ThreeByteEscape(utf8, i)) {
      out->append(escape);
      // With the loop's own step this passes all three bytes.
      i += 2;
    } else if (c == '"' || c == '\\') {
      out->append('\\').append(c);
    } else if (c == '\n') {
      out->append("\\n");
    } else if (c == '\t') {
      out->append("\\t");
    } else if (c == '\r') {
      out->append("\\r");
    } else if (u < 0x20 || u == 0x7f) {
      out->append("\\u00").append(hex[u >> 4]).append(hex[u & 0xf]);
    } else {
      out->append(c);
    }
  }
  out->append('"');
}

JsonLine::JsonLine(const char* event) : text("{") { Str("event", QString::fromLatin1(event)); }

void JsonLine::Key(const char* key) {
  // A size of 1 means only the opening brace is there, so the first key gets no comma.
  if (text.size() > 1) text.append(',');
  AppendJsonString(&text, key);
  text.append(':');
}

JsonLine& JsonLine::Str(const char* key, const QString& value) { return Utf8(key, value.toUtf8()); }

JsonLine& JsonLine::Utf8(const char* key, const QByteArray& utf8) {
  Key(key);
  AppendJsonString(&text, utf8);
  return *this;
}

JsonLine& JsonLine::Int(const char* key, qint64 value) {
  Key(key);
  text.append(QByteArray::number(value));
  return *this;
}

JsonLine& JsonLine::Bool(const char* key, bool value) {
  Key(key);
  text.append(value ? "true" : "false");
  return *this;
}

JsonLine& JsonLine::List(const char* key, const QStringList& values) {
  Key(key);
  text.append('[');
  for (int i = 0; i < values.size(); ++i) {
    // An empty list skips the loop and comes out as [].
    if (i > 0) text.append(',');
    AppendJsonString(&text, values.at(i).toUtf8());
  }
  text.append(']');
  return *this;
}

}  // namespace CorvelTool
