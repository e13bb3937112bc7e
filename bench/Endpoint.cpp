/*
 * Runs both ends of a benchmark over a Transport. For each payload of the plan the driver
 * calibrates a message count, runs the repetitions and prints one row; it waits by pumping the
 * transport until its handler has seen the replies or reports it needs. Receivers count, echo or
 * stream as the first byte of each message tells them, until the parent leaves. Lines to the
 * parent go out on standard output and its go comes in on standard input, so other output or reads
 * there would break the exchange.
 */
#include "Endpoint.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "Clock.h"
#include "Report.h"
#include "Stats.h"

namespace CorvelBench {
namespace {

// The size includes the tag, so payloads of 0 and 1 both give one byte.
QByteArray TaggedMessage(char tag, int size) {
  QByteArray message(size < 1 ? 1 : size, 'x');
  message[0] = tag;
  return message;
}

template <typename T>
void Append(QByteArray& message, T value) {
  message.append(reinterpret_cast<const char*>(&value), sizeof value);
}

// A message too short for the value reads as zero. The copy is needed because offsets such as 1
// and 5 are not aligned for the type.
template <typename T>
T ReadAt(const QByteArray& message, int offset) {
  T value{};
  if (message.size() >= offset + int(sizeof value))
    std::memcpy(&value, message.constData() + offset, sizeof value);
  return value;
}

constexpr int streamBytes = 1 << 20;
constexpr int streamWindow = 4;  // messages of the stream in flight

// Counts Data after an Expect, answers Ping, and reports Done to the driver;
// streams, or takes a stream, in a loaded run.
class Receiver {
 public:
  Receiver(Transport& t, int id) : transport(t), id(id) {}

  void OnMessage(const QByteArray& message) {
    if (message.isEmpty()) return;
    switch (message[0]) {
      case Expect:
        // The transport must keep order: a Data that overtook its Expect would be wiped from the
        // count, and Done would never go out.
        expected = ReadAt<int64_t>(message, 1);
        counted = 0;
        break;
      case Data:
        // Equal, not at least, so that a burst is reported once.
        if (++counted == expected) ReportDone();
        break;
      case Ping: {
        // The reply keeps the ping's size, so both directions carry the payload.
        QByteArray reply = message;
        reply[0] = Reply;
        transport.Send(0, reply);
        break;
      }
      case StreamStart:
        streamChunk = TaggedMessage(Stream, streamBytes);
        Refill();
        break;
      case Stream:
        transport.Send(streamerId, TaggedMessage(StreamAck, 1));
        break;
      case StreamAck:
        --inFlight;
        Refill();
        break;
      default:
        break;
    }
  }

 private:
  // The tag is at 0, the id at 1 and the time at 5, where the driver reads it. The time is taken
  // here so that the way back of Done does not count.
  void ReportDone() {
    QByteArray done(1, Done);
    Append<int32_t>(done, id);
    Append<int64_t>(done, NowNs());
    transport.Send(0, done);
  }

  // StreamStart sends four messages at once; after that each StreamAck makes room for one more.
  void Refill() {
    for (; inFlight < streamWindow; ++inFlight) transport.Send(streamSinkId, streamChunk);
  }

  Transport& transport;
  int id;
  // With expected at -1, Data that comes before the first Expect reports nothing.
  int64_t expected = -1, counted = 0;
  QByteArray streamChunk;
  int inFlight = 0;
};

// An ackedPerSecond of 0 or an empty latencyUs means not measured, and RowLine leaves it out.
// elapsedNs covers the whole measurement with its waits, so it can exceed the time behind
// perSecond.
struct RunFigures {
  double perSecond = 0, ackedPerSecond = 0;
  std::vector<double> latencyUs;
  int64_t elapsedNs = 0;
};

constexpr int maxCount = 4000000;

class Driver {
 public:
  Driver(Transport& t, const Plan& p) : transport(t), plan(p) {
    // Where broadcasts come back, the driver counts as a member too: its Receiver sends Done to
    // endpoint 0, that is, to this driver.
    if (plan.pattern == "broadcast" && transport.BroadcastReachesSender())
      selfReceiver = std::make_unique<Receiver>(transport, 0);
    transport.SetHandler([this](const QByteArray& m) { OnMessage(m); });
  }

  // The parent samples the CPU time between "begin" and "end" of every
  // repetition; a repetition that came out too short is run again with more
  // messages, and its "end ops=0" tells the parent to drop its sample.
  void RunPayload(int payload, int count) {
    // Started once, before the calibration, so that the warm-up runs under the same load; it stays
    // on for later payloads.
    if (plan.pattern == "loaded" && !streaming) {
      transport.Send(streamerId, QByteArray(1, StreamStart));
      streaming = true;
    }
    count = Calibrated(payload, count);
    std::vector<RunFigures> runs;
    for (int retries = 0; int(runs.size()) < plan.reps;) {
      Tell("begin payload=" + std::to_string(payload));
      RunFigures f = Measure(payload, count);
      // retries goes up only for a repetition that is short and below maxCount. Three are run
      // again per payload; the next short one is kept, so the loop ends.
      bool keep = LongEnough(f.elapsedNs, plan.minRepMs) || count >= maxCount || ++retries > 3;
      // Counts deliveries: 1000 broadcasts to 8 members give ops=8000.
      Tell("end ops=" + std::to_string(keep ? int64_t(count) * Copies() : 0));
      if (keep)
        runs.push_back(f);
      else
        count = CountForDuration(count, f.elapsedNs, plan.minRepMs, maxCount);
    }
    SayToParent(RowLine(payload, runs));
  }

 private:
  void OnMessage(const QByteArray& message) {
    // Both may look at each message, as they act on different tags.
    if (selfReceiver) selfReceiver->OnMessage(message);
    if (message.isEmpty()) return;
    if (message[0] == Reply) {
      replied = true;
    } else if (message[0] == Done) {
      ++doneCount;
      // Reports can arrive in any order; the latest stamp ends the burst.
      lastDoneNs = std::max(lastDoneNs, ReadAt<int64_t>(message, 5));
    }
  }

  void Tell(const std::string& line) {
    SayToParent(line);
    if (!WaitForGo(plan.deadlineMs)) throw std::runtime_error("no go from the parent");
  }

  int Copies() const { return plan.pattern == "broadcast" ? plan.members : 1; }

  // The warm-up: it grows until it lasts an eighth of the wanted repetition,
  // so that a cold start does not set the pace, and then gives the count for
  // a repetition of the plan's minimum; never fewer than the schedule's count.
  int Calibrated(int payload, int count) {
    int warmUp = std::max(2, count / 4);
    int64_t elapsedNs = Measure(payload, warmUp).elapsedNs;
    // For a minimum of 200 ms the bound is 25 ms: a count of 100 warms up with 25 messages, then
    // 100, then 400, until one run lasts that long. The second condition keeps the warm-up below
    // maxCount.
    while (elapsedNs < 1.25e5 * plan.minRepMs && warmUp < maxCount / 4) {
      warmUp *= 4;
      elapsedNs = Measure(payload, warmUp).elapsedNs;
    }
    return std::max(count, CountForDuration(warmUp, elapsedNs, plan.minRepMs, maxCount));
  }

  // The condition is looked at first, so a wait that is already met succeeds whatever the counters
  // say. Otherwise a single failed send or the deadline throws, which ends the run in RunDriver.
  template <typename Pred>
  void WaitUntil(Pred pred, const char* what) {
    int64_t deadline = NowNs() + int64_t(plan.deadlineMs) * 1000000;
    while (!pred()) {
      if (transport.Failures() > 0) throw std::runtime_error(std::string("failed: ") + what);
      if (NowNs() > deadline) throw std::runtime_error(std::string("timed out: ") + what);
      transport.Pump(10);
    }
  }

  RunFigures Measure(int payload, int count) {
    int64_t start = NowNs();
    RunFigures f = plan.pattern == "roundtrip" || plan.pattern == "loaded"
                       ? RoundTrips(payload, count)
                   : plan.pattern == "throughput" ? Stream(payload, count)
                                                  : Fanout(payload, count);
    f.elapsedNs = NowNs() - start;
    return f;
  }

  RunFigures RoundTrips(int payload, int count) {
    RunFigures f;
    QByteArray ping = TaggedMessage(Ping, payload);
    int64_t start = NowNs();
    for (int i = 0; i < count; ++i) {
      int64_t t0 = NowNs();
      if (transport.HasCall()) {
        if (!transport.Call(1, ping)) throw std::runtime_error("call failed");
      } else {
        // Cleared before the send: a reply handled during it would be wiped afterwards, and the
        // wait would time out.
        replied = false;
        transport.Send(1, ping);
        WaitUntil([this] { return replied; }, "reply");
      }
      f.latencyUs.push_back(double(NowNs() - t0) / 1e3);
    }
    f.perSecond = count / (double(NowNs() - start) / 1e9);
    return f;
  }

  QByteArray ExpectMessage(int count) {
    QByteArray expect(1, Expect);
    Append<int64_t>(expect, count);
    return expect;
  }

  // Expect, then count Data messages, to endpoint 1 or to all; returns when
  // the first Data went out.
  int64_t SendBurst(int payload, int count, bool toAll) {
    // Reset before the first send, so that an early Done is not lost.
    doneCount = 0;
    lastDoneNs = 0;
    QByteArray data = TaggedMessage(Data, payload);
    auto send = [&](const QByteArray& m) { toAll ? transport.Broadcast(m) : transport.Send(1, m); };
    send(ExpectMessage(count));
    // Starts after the Expect, so that the rate covers Data alone.
    int64_t start = NowNs();
    for (int i = 0; i < count; ++i) send(data);
    return start;
  }

  RunFigures Stream(int payload, int count) {
    RunFigures f;
    // Acks count up over the whole run, so the goal is set before the burst: with 10 so far, 1000
    // messages need 1011.
    int64_t acksWanted = transport.Acks() + count + 1;  // the Expect is acknowledged too
    int64_t start = SendBurst(payload, count, false);
    int64_t ackedNs = 0;
    WaitUntil(
        [&] {
          // Stamped when the wait looks, not when the last ack came in.
          if (!ackedNs && transport.Acks() >= acksWanted) ackedNs = NowNs();
          // With a negative Acks() no acknowledgement is waited for: Done alone ends the wait, and
          // ackedPerSecond stays 0.
          return doneCount >= 1 && (ackedNs || transport.Acks() < 0);
        },
        "all messages counted and acknowledged");
    f.perSecond = count / (double(lastDoneNs - start) / 1e9);
    if (ackedNs) f.ackedPerSecond = count / (double(ackedNs - start) / 1e9);
    return f;
  }

  RunFigures Fanout(int payload, int count) {
    RunFigures f;
    int64_t start = SendBurst(payload, count, true);
    WaitUntil([&] { return doneCount >= plan.members; }, "every member counted");
    // Deliveries again: 1000 broadcasts to 8 members in 0.5 s give 16000 a second.
    f.perSecond = double(count) * plan.members / (double(lastDoneNs - start) / 1e9);
    return f;
  }

  std::string RowLine(int payload, const std::vector<RunFigures>& runs) {
    std::vector<double> rates, acked, p50, p99, repMs;
    for (const RunFigures& r : runs) {
      rates.push_back(r.perSecond);
      repMs.push_back(double(r.elapsedNs) / 1e6);
      if (r.ackedPerSecond > 0) acked.push_back(r.ackedPerSecond);
      if (!r.latencyUs.empty()) {
        // Quantiles are taken within each repetition; the row then shows their spread across
        // repetitions.
        p50.push_back(Quantile(r.latencyUs, 0.5));
        p99.push_back(Quantile(r.latencyUs, 0.99));
      }
    }
    std::ostringstream row;
    row << "row pattern=" << plan.pattern << " payload_bytes=" << payload
        << " members=" << plan.members << " idle_members=" << plan.idle
        << RowFields("msgs_per_s", SpreadOf(rates))
        << RowFields("acked_msgs_per_s", SpreadOf(acked)) << RowFields("p50_us", SpreadOf(p50))
        << RowFields("p99_us", SpreadOf(p99)) << RowFields("rep_ms", SpreadOf(repMs));
    return row.str();
  }

  Transport& transport;
  // Held by reference: the plan must outlive the driver.
  const Plan& plan;
  std::unique_ptr<Receiver> selfReceiver;
  bool replied = false, streaming = false;
  int doneCount = 0;
  int64_t lastDoneNs = 0;
};

}  // namespace

void SayToParent(const std::string& line) {
  std::string text = line + "\n";
  // _exit skips destructors and exit handlers, as there is no one left to report to.
  if (write(1, text.data(), text.size()) < 0) _exit(3);
}

// Reads byte by byte, so that nothing behind the newline is consumed. The deadline covers the
// whole line; a timeout, the end of input or any line but "go" gives false.
bool WaitForGo(int timeoutMs) {
  std::string line;
  int64_t deadline = NowNs() + int64_t(timeoutMs) * 1000000;
  for (;;) {
    int leftMs = int((deadline - NowNs()) / 1000000);
    pollfd p{0, POLLIN, 0};
    if (leftMs <= 0 || poll(&p, 1, leftMs) <= 0) return false;
    char c;
    if (read(0, &c, 1) != 1) return false;
    if (c == '\n') return line == "go";
    line += c;
  }
}

// Does not block: no input means the parent is still there, and its end means it has gone. Bytes
// that are waiting are read and thrown away.
bool ParentHasLeft() {
  pollfd p{0, POLLIN, 0};
  if (poll(&p, 1, 0) <= 0) return false;
  char buf[64];
  return read(0, buf, sizeof buf) <= 0;
}

int RunDriver(Transport& transport, const Plan& plan) {
  try {
    // Payloads and counts are parallel: counts needs an entry for each payload. Errors thrown
    // inside become one "error" line and status 1.
    Driver driver(transport, plan);
    for (size_t i = 0; i < plan.payloads.size(); ++i)
      driver.RunPayload(plan.payloads[i], plan.counts[i]);
  } catch (const std::exception& e) {
    SayToParent(std::string("error ") + e.what());
    return 1;
  }
  SayToParent("finished");
  return 0;
}

int RunReceiver(Transport& transport, const Plan& plan) {
  Receiver receiver(transport, plan.id);
  transport.SetHandler([&receiver](const QByteArray& m) { receiver.OnMessage(m); });
  // Said after the handler is set, so that a message sent on the strength of it finds one.
  SayToParent("ready");
  // An idle endpoint looks for its parent seldom: its wake-ups would count
  // as the cost of the members that sit in the system.
  const int waitMs = IsIdleEndpoint(plan) ? 500 : 20;
  int64_t nextCheck = 0;
  for (;;) {
    transport.Pump(waitMs);
    int64_t now = NowNs();
    // Traffic can end a Pump early; the clock keeps a busy receiver from polling its input after
    // every one.
    if (now < nextCheck) continue;
    nextCheck = now + int64_t(waitMs) * 1000000;
    if (ParentHasLeft()) return 0;
  }
}

}  // namespace CorvelBench
