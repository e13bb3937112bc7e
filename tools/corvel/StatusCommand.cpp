/*
 * Probes the socket of a context's host and reports the finding as a readable line or a JSON
 * object, with an exit status that scripts can test.
 */
#include "Commands.h"
#include "HostProbe.h"
#include "Json.h"
#include "Output.h"

namespace CorvelTool {

// Read-only: no Context is made, so nothing joins, hosts or takes a lock.
int RunStatus(const Options& options, Interrupts&) {
  const Output output(options.json, options.command);
  const QString path = HostSocketPath(options.context);
  const HostProbe probe = ProbeHost(path);
  // A probe that failed is reported as an error, not as "no host", though both end with
  // ExitFailed.
  if (!probe.error.isEmpty()) {
    output.Fail("cannot tell whether " + options.context + " has a host: " + probe.error);
    return ExitFailed;
  }
  if (output.format.json) {
    JsonLine line("status");
    line.Str("context", options.context).Bool("hosted", probe.hosted);
    // A host can be found without its pid; JSON then leaves the field out, and the readable line
    // below says busy.
    if (probe.pid > 0) line.Int("pid", probe.pid);
    output.Line(line.Str("socket", path).Text());
  } else {
    const QString state = !probe.hosted   ? QStringLiteral("no host")
                          : probe.pid > 0 ? "hosted by pid " + QString::number(probe.pid)
                                          : QStringLiteral("hosted (busy: pid unknown)");
    output.Line(Escaped(options.context.toUtf8()) + ": " + state.toUtf8());
  }
  return probe.hosted ? ExitOk : ExitFailed;
}

}  // namespace CorvelTool
