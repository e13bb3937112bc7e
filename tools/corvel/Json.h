// One JSON object per line, keys in the order they were added (scripts read
// the documented shapes; QJsonObject would sort the keys).
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

namespace CorvelTool {

// Appends bytes as a JSON string literal; bytes must be valid UTF-8.
void AppendJsonString(QByteArray* out, const QByteArray& utf8);

class JsonLine {
 public:
  explicit JsonLine(const char* event);

  JsonLine& Str(const char* key, const QString& value);
  JsonLine& Utf8(const char* key, const QByteArray& utf8);
  JsonLine& Int(const char* key, qint64 value);
  JsonLine& Bool(const char* key, bool value);
  JsonLine& List(const char* key, const QStringList& values);

  // The object, without a line end.
  QByteArray Text() const { return text + '}'; }

 private:
  void Key(const char* key);
  QByteArray text;
};

}  // namespace CorvelTool
