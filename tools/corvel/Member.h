// This process as one member of a context, with its events printed.
#pragma once

#include <QByteArray>
#include <QHash>
#include <QObject>
#include <QString>
#include <memory>

#include "Arguments.h"
#include "Corvel.h"
#include "Output.h"

namespace CorvelTool {

// The client name to use: the given one, or corvel-<pid>.
QString ClientName(const QString& given);

class Member {
 public:
  Member(const Options& options, const Output& output);

  // Prints joins, quits, messages and results as they happen.
  void ShowEvents();
  void ShowResults();
  // Queues what for recipient (empty: every member) and prints the said event.
  Kestro::Corvel::MessageId Say(const QString& recipient, const QByteArray& what);
  void ShowMembers() const;

  Kestro::Corvel::Context& Context() { return *ctx; }
  const QString name;

 private:
  const Output& output;
  std::unique_ptr<Kestro::Corvel::Context> ctx;
  // Ids of messages over the size limit, with the reason their NotSent shows.
  QHash<Kestro::Corvel::MessageId, QString> oversized;
};

// What a one-shot subcommand waits with: its --timeout, or the library's default.
int TimeoutOf(const Options& options);

}  // namespace CorvelTool
