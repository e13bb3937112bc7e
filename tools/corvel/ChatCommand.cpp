#include <QCoreApplication>
#include <QQueue>
#include <QTimer>

#include "AsyncWait.h"
#include "ChatScript.h"
#include "Commands.h"
#include "LineReader.h"
#include "Member.h"

namespace CorvelTool {

namespace {

// Runs the commands strictly in order: a sleep or a wait holds back the
// commands after it while events keep being printed.
class ChatRun {
 public:
  explicit ChatRun(const Options& options)
      : output(options.json, options.command), member(options, output) {
    member.ShowEvents();
    QObject::connect(&reader, &LineReader::Line,
                     [this](const QByteArray& line) { Enqueue(ParseChatLine(line)); });
    QObject::connect(&reader, &LineReader::Ended, [this] {
      ChatCommand quit;
      quit.kind = ChatCommand::Quit;
      Enqueue(quit);
    });
  }

 private:
  void Enqueue(const ChatCommand& command) {
    if (command.kind == ChatCommand::None) return;
    pending.enqueue(command);
    if (!busy) RunNext();
  }

  void RunNext() {
    busy = false;
    while (!busy && !pending.isEmpty()) Run(pending.dequeue());
  }

  void Run(const ChatCommand& c) {
    switch (c.kind) {
      case ChatCommand::Say:
      case ChatCommand::To:
        member.Say(c.name, c.text);
        break;
      case ChatCommand::Members:
        ShowMembers();
        break;
      case ChatCommand::WaitMember:
        Wait(
            "member", c.name, [this, name = c.name] { return member.Context().HasMember(name); },
            c.ms);
        break;
      case ChatCommand::WaitSent:
        Wait(
            "sent", QString(), [this] { return member.Context().WaitForAllMessagesSent(0); }, c.ms);
        break;
      case ChatCommand::Sleep:
        busy = true;
        QTimer::singleShot(c.ms, QCoreApplication::instance(), [this] { RunNext(); });
        break;
      case ChatCommand::Quit:
        busy = true;  // nothing after quit runs
        FinishLoop(badCommands ? ExitFailed : ExitOk);
        break;
      case ChatCommand::Invalid:
        output.Fail(c.error);
        badCommands = true;
        break;
      case ChatCommand::None:
        break;
    }
  }

  // Before this member's first list there is nothing to show, not even
  // itself: the list waits for it (without it only after the time-out).
  void ShowMembers() {
    busy = true;
    WaitAsync(
        QCoreApplication::instance(), [this] { return member.Context().HasMember(member.name); },
        Kestro::Corvel::Context::defaultWaitTimeout,
        [this](bool) {
          member.ShowMembers();
          QTimer::singleShot(0, QCoreApplication::instance(), [this] { RunNext(); });
        });
  }

  void Wait(const QString& what, const QString& who, const std::function<bool()>& done, int ms) {
    busy = true;
    const int timeout = ms >= 0 ? ms : Kestro::Corvel::Context::defaultWaitTimeout;
    WaitAsync(QCoreApplication::instance(), done, timeout, [=](bool ok) {
      output.Line(output.format.Wait(what, who, ok));
      QTimer::singleShot(0, QCoreApplication::instance(), [this] { RunNext(); });
    });
  }

  const Output output;
  Member member;
  LineReader reader;
  QQueue<ChatCommand> pending;
  bool busy = false;
  bool badCommands = false;  // an unknown or malformed command makes the exit status 1
};

}  // namespace

int RunChat(const Options& options, Interrupts& interrupts) {
  ChatRun run(options);
  return RunLoop(interrupts);
}

}  // namespace CorvelTool
