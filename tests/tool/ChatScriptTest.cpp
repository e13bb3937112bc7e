// The chat commands, one per line.
#include <gtest/gtest.h>

#include "ChatScript.h"

using CorvelTool::ChatCommand;
using CorvelTool::ParseChatLine;

TEST(ChatScript, Commands) {
  // An ms of -1 means that no time was given, which differs from the 0 of "wait-sent 0". One space
  // separates a command from its text and any further one belongs to the text, so "say" with two
  // spaces gives a text that starts with a space. A carriage return at the end is dropped.
  const struct {
    QByteArray line;
    ChatCommand::Kind kind;
    const char* name;
    QByteArray text;
    int ms;
  } cases[] = {
      {"say hello world", ChatCommand::Say, "", "hello world", -1},
      {"say  two spaces kept", ChatCommand::Say, "", " two spaces kept", -1},
      {"say", ChatCommand::Say, "", "", -1},
      {"to b hi there", ChatCommand::To, "b", "hi there", -1},
      {"to b", ChatCommand::To, "b", "", -1},
      {"members", ChatCommand::Members, "", "", -1},
      {"wait-member b", ChatCommand::WaitMember, "b", "", -1},
      {"wait-member b 250", ChatCommand::WaitMember, "b", "", 250},
      {"wait-sent", ChatCommand::WaitSent, "", "", -1},
      {"wait-sent 0", ChatCommand::WaitSent, "", "", 0},
      {"sleep 100", ChatCommand::Sleep, "", "", 100},
      {"quit", ChatCommand::Quit, "", "", -1},
      {"quit\r", ChatCommand::Quit, "", "", -1},
      {"say windows\r", ChatCommand::Say, "", "windows", -1},
      {"", ChatCommand::None, "", "", -1},
      {"   ", ChatCommand::None, "", "", -1},
      {"# a comment", ChatCommand::None, "", "", -1},
  };
  for (const auto& c : cases) {
    const ChatCommand command = ParseChatLine(c.line);
    EXPECT_EQ(command.kind, c.kind) << c.line.constData() << " " << command.error.toStdString();
    EXPECT_EQ(command.name.toStdString(), c.name) << c.line.constData();
    EXPECT_EQ(command.text, c.text) << c.line.constData();
    EXPECT_EQ(command.ms, c.ms) << c.line.constData();
  }
}

TEST(ChatScript, MalformedCommandsSayWhy) {
  // Command words are case-sensitive, so "SAY" is unknown. "to b" is valid with an empty text, but
  // "to" without a name is not. The time is optional for the two wait commands and required for
  // sleep.
  const struct {
    QByteArray line;
    const char* error;
  } cases[] = {
      {"shout hi", "unknown command \"shout\""},
      {"SAY hi", "unknown command \"SAY\""},
      {"to", "usage: to NAME TEXT"},
      {"members now", "members takes no arguments"},
      {"quit now", "quit takes no arguments"},
      {"wait-member", "usage: wait-member NAME [MS]"},
      {"wait-member b soon", "usage: wait-member NAME [MS]"},
      {"wait-sent -1", "usage: wait-sent [MS]"},
      {"sleep", "usage: sleep MS"},
      {"sleep 1s", "usage: sleep MS"},
  };
  for (const auto& c : cases) {
    const ChatCommand command = ParseChatLine(c.line);
    EXPECT_EQ(command.kind, ChatCommand::Invalid) << c.line.constData();
    EXPECT_EQ(command.error.toStdString(), c.error) << c.line.constData();
  }
}

TEST(ChatScript, LinesAreTakenWholeAndTheRestKept) {
  // Two lines are complete here. The carriage return stays on the second, since ParseChatLine is
  // what removes it, and "say c" waits in the buffer for its newline.
  QByteArray buffer("say a\nsay b\r\nsay c");
  EXPECT_EQ(CorvelTool::TakeLines(&buffer), QList<QByteArray>({"say a", "say b\r"}));
  EXPECT_EQ(buffer, QByteArray("say c"));
  // The first newline completes "say c" and the second makes an empty line, which is returned too
  // and not skipped.
  buffer += "\n\n";
  EXPECT_EQ(CorvelTool::TakeLines(&buffer), QList<QByteArray>({"say c", ""}));
  EXPECT_TRUE(buffer.isEmpty());
}
