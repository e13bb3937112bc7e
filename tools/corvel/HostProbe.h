// Who hosts a context, found from outside it: the socket its host listens
// on, and a connection that closes before its first byte.
#pragma once

#include <QString>

namespace CorvelTool {

// Where the host of context listens: the temp folder's entry named
// "kestro:corvel:" and the SHA-1 of "CONTEXT@USER", as every member derives it.
QString HostSocketPath(const QString& context);

struct HostProbe {
  bool hosted = false;
  qint64 pid = 0;  // the process that listens; 0 when unknown
  QString error;   // why it could not tell, or ""
};

// Connects to path without blocking, reads the listener's credentials and
// closes without writing: a host takes that for a probe and registers nothing.
HostProbe ProbeHost(const QString& path);

}  // namespace CorvelTool
