// The endpoint logic shared by all systems: the driver (endpoint 0) that
// times the patterns, and the receivers that count, echo and report back.
// Endpoints talk to the parent over stdin/stdout lines:
//   child: "ready", "begin ...", "end ops=N", "row key=value ...", "error ..."
//   parent: "go"; end of stdin means stop.
#pragma once

#include <string>

#include "Options.h"
#include "Transport.h"

namespace CorvelBench {

void SayToParent(const std::string& line);
bool WaitForGo(int timeoutMs);
bool ParentHasLeft();

int RunDriver(Transport& transport, const Plan& plan);
// Serves until the parent closes stdin.
int RunReceiver(Transport& transport, const Plan& plan);

// Message tags: the first byte of every benchmark message.
enum Tag : char {
  Expect = 'E',
  Data = 'D',
  Done = 'F',
  Ping = 'P',
  Reply = 'R',
  // The bulk stream of a loaded run: the driver starts it at endpoint 2,
  // which sends to endpoint 3, which acknowledges every message.
  StreamStart = 'L',
  Stream = 'S',
  StreamAck = 'A',
};
constexpr int streamerId = 2, streamSinkId = 3;

}  // namespace CorvelBench
