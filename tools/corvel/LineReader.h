// Reads stdin line by line inside the Qt event loop, never blocking it.
#pragma once

#include <QByteArray>
#include <QObject>
#include <QSocketNotifier>
#include <memory>

namespace CorvelTool {

class LineReader : public QObject {
  Q_OBJECT

 public:
  LineReader();

 signals:
  void Line(const QByteArray& line);
  // After the last line; a final line without a line end comes before it.
  void Ended();

 private:
  void ReadAvailable();

  std::unique_ptr<QSocketNotifier> notifier;
  QByteArray buffer;
};

}  // namespace CorvelTool
