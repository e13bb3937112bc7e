#include "Json.h"

namespace CorvelTool {

// A byte-order mark travels escaped: some UTF-8 decoders drop it silently,
// and the payload must come back whole.
void AppendJsonString(QByteArray* out, const QByteArray& utf8) {
  static const char hex[] = "0123456789abcdef";
  static const QByteArray bom("\xef\xbb\xbf");
  out->append('"');
  for (int i = 0; i < utf8.size(); ++i) {
    const char c = utf8.at(i);
    const auto u = static_cast<unsigned char>(c);
    if (u == 0xef && utf8.mid(i, 3) == bom) {
      out->append("\\ufeff");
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
    if (i > 0) text.append(',');
    AppendJsonString(&text, values.at(i).toUtf8());
  }
  text.append(']');
  return *this;
}

}  // namespace CorvelTool
