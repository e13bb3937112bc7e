/*
 * Runs the wanted systems and patterns, each in its own set of child processes, and reports the
 * collected rows. Plans turns the options into plans, leaving out what the filters, the mode or a
 * system's limits exclude. A Session then starts the hub, if the system has one, the receivers and
 * last the driver, and answers the driver's lines while sampling the CPU time of them all. The
 * signal handler only sets a flag, which makes reads give up, and leaving a Session's scope kills
 * whatever still runs. A plan that fails is reported and the next one goes on.
 */
#include "Runner.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>

#include "CopyFloor.h"
#include "Process.h"
#include "Report.h"
#include "Systems.h"

namespace CorvelBench {
namespace {

const std::vector<int> broadcastMembers = {2, 8, 32};
constexpr int hubStartMs = 15000;

struct Schedule {
  int reps, deadlineMs;
  double scale;  // of the message counts
  int minRepMs;  // the counts grow until a repetition lasts this long
};

// One count per payload, in the order of AllPayloads: Plans pairs the two lists by index.
// Broadcast counts shrink as members grow: 4000 for 8 members gives 1000, and 20 at the quick
// scale of 0.02. An entry of 4 for 32 members gives 0.25 and is raised to 2.
std::vector<int> Counts(const std::string& pattern, int members, double scale) {
  const bool roundTrips = pattern == "roundtrip" || pattern == "loaded";
  std::vector<int> base = roundTrips ? std::vector<int>{2000, 2000, 500, 50, 4, 2}
                          : pattern == "throughput"
                              ? std::vector<int>{20000, 20000, 2000, 200, 16, 4}
                              : std::vector<int>{4000, 4000, 400, 40, 4, 2};
  std::vector<int> counts;
  for (int n : base) {
    double perMember = pattern == "broadcast" ? n * 2.0 / members : n;
    counts.push_back(std::max(2, int(perMember * scale)));
  }
  return counts;
}

template <typename T>
bool Wanted(const std::vector<T>& filter, const T& name) {
  return filter.empty() || std::find(filter.begin(), filter.end(), name) != filter.end();
}

// One set of processes for one system and pattern: every payload runs in it.
class Session {
 public:
  Session(const System& system, Plan plan, const std::string& dir, int index)
      : system(system), plan(std::move(plan)), dir(dir), index(index) {}

  std::vector<Row> Run() {
    plan.address = Address();
    // The hub comes first because its first line may replace the address that the endpoints are
    // then given.
    if (system.runHub) StartHub();
    StartReceivers();
    return Drive();
  }

  // Stops the endpoints before their server, and the hub last.
  void Stop() {
    // All these inputs are closed before any wait, so the endpoints shut down side by side. With
    // three receivers the loop visits 2, then 1. Index 0 is left out: it is endpoint 1, which
    // hosts when there is no hub and must outlast the rest.
    for (size_t i = receivers.size(); i-- > 1;) receivers[i]->CloseInput();
    for (size_t i = receivers.size(); i-- > 1;) receivers[i]->Finish(5000);
    if (!receivers.empty()) receivers[0]->Finish(5000);
    // The test of Pid matters: kill with -1 would signal every process the user may signal.
    if (hub && system.hubNeedsSignal && hub->Pid() > 0) kill(hub->Pid(), SIGTERM);
    if (hub) hub->Finish(5000);
  }

  std::string Logs() const {
    std::string text;
    for (const Child* c : All()) text += "--- " + c->LogPath() + "\n" + LogTail(c->LogPath(), 1500);
    return text;
  }

 private:
  std::string Address() const {
    std::string tag = std::to_string(getpid()) + "-" + std::to_string(index);
    if (system.name == "corvel") return "corvel-bench-" + tag;
    return dir + "/" + system.name + "-" + tag + ".sock";
  }

  std::unique_ptr<Child> Spawn(const std::string& role, int id) {
    // The child is this same program, told its part by the arguments; role and id also name the
    // log, as in 3-receiver1.log.
    Plan p = plan;
    p.role = role;
    p.id = id;
    auto child = std::make_unique<Child>();
    std::string log = dir + "/" + std::to_string(index) + "-" + role + std::to_string(id) + ".log";
    if (!child->Start(SelfExecutable(), PlanArguments(p), log))
      throw std::runtime_error("cannot start " + role);
    return child;
  }

  // Gets the child's next line or throws: on a time-out, end of file or an interrupt, and on a
  // line that starts with "error".
  static std::string Expect(Child& child, const char* what, int timeoutMs) {
    std::string line;
    if (!child.ReadLine(line, timeoutMs)) throw std::runtime_error(std::string("no ") + what);
    if (line.rfind("error", 0) == 0) throw std::runtime_error(line);
    return line;
  }

  void StartHub() {
    hub = Spawn("hub", 0);
    std::string line = Expect(*hub, "hub start", hubStartMs);
    if (system.hubPrintsAddress)
      plan.address = line;
    else if (line != "ready")
      throw std::runtime_error("hub said: " + line);
  }

  // Endpoint 1 answers; in a loaded run 2 streams to 3; the idle ones last.
  int ReceiverCount() const {
    if (plan.pattern == "roundtrip" || plan.pattern == "loaded")
      return WorkingReceivers(plan.pattern) + plan.idle;
    if (plan.pattern != "broadcast") return 1;
    // A sending member counts itself: 8 members then need 7 receivers.
    return system.senderIsMember ? plan.members - 1 : plan.members;
  }

  void StartReceivers() {
    int count = ReceiverCount();
    // Without a hub, endpoint 1 hosts and must be up before the others.
    size_t first = system.runHub ? 0 : 1;
    for (int id = 1; id <= count; ++id) {
      receivers.push_back(Spawn("receiver", id));
      // Takes the host's "ready" here, which is why the loop below starts at index 1 in that case.
      // With a hub, first is 0 and matches no id.
      if (size_t(id) == first) Expect(*receivers.back(), "ready from the host", plan.deadlineMs);
    }
    for (size_t i = first; i < receivers.size(); ++i)
      if (Expect(*receivers[i], "ready", plan.deadlineMs) != "ready")
        throw std::runtime_error("receiver did not say ready");
  }

  int64_t CpuNs() const {
    int64_t sum = 0;
    for (const Child* c : All()) sum += c->CpuNs();
    return sum;
  }

  // The driver leads: begin and end each get a "go" after the CPU reading, row closes a payload,
  // finished ends the loop, and other lines are ignored.
  std::vector<Row> Drive() {
    driver = Spawn("driver", 0);
    // Leaves room for all repetitions without a word: 7 of them at 60000 ms allow 600000 ms.
    int lineTimeout = plan.deadlineMs * (plan.reps + 3);
    std::vector<Row> rows;
    int64_t cpuAtBegin = 0;
    std::vector<double> cpuUs;  // one per repetition
    for (;;) {
      std::string line = Expect(*driver, "word from the driver", lineTimeout);
      if (line.rfind("begin", 0) == 0) {
        cpuAtBegin = CpuNs();
        driver->WriteLine("go");
      } else if (line.rfind("end ops=", 0) == 0) {
        double ops = std::atof(line.c_str() + 8);
        // Nanoseconds to microseconds per operation: 3,000,000 ns over 1000 operations give 3. No
        // operations, no figure.
        if (ops > 0) cpuUs.push_back(double(CpuNs() - cpuAtBegin) / 1e3 / ops);
        driver->WriteLine("go");
      } else if (line.rfind("row", 0) == 0) {
        rows.push_back(ParseRow(system.name, line));
        rows.back().cpuUsPerMsg = SpreadOf(cpuUs);
        // ParseRow derived its figures without this CPU time, which is filled in only now.
        DeriveBandwidth(rows.back());
        cpuUs.clear();
      } else if (line == "finished") {
        break;
      }
    }
    if (!driver->Finish(plan.deadlineMs)) throw std::runtime_error("driver did not exit cleanly");
    return rows;
  }

  // Skips what was not started, so logs can be gathered after a failed start.
  std::vector<const Child*> All() const {
    std::vector<const Child*> all;
    if (hub) all.push_back(hub.get());
    for (auto& r : receivers) all.push_back(r.get());
    if (driver) all.push_back(driver.get());
    return all;
  }

  const System& system;
  Plan plan;
  std::string dir;
  int index;
  // Members are destroyed in reverse, so an abandoned session kills the receivers first, then the
  // driver, and the hub last.
  std::unique_ptr<Child> hub, driver;
  std::vector<std::unique_ptr<Child>> receivers;
};

// The payloads past 1 MiB take a large share of a run and a broadcast of them
// as many copies in the host: throughput and round trips of the full run
// only, or where named.
bool LargeWanted(const Options& options, const std::string& pattern, int payload) {
  if (payload <= 1 << 20) return true;
  if (!options.payloads.empty()) return true;
  return !options.quick && (pattern == "throughput" || pattern == "roundtrip");
}

std::vector<Plan> Plans(const System& system, const Options& options, const Schedule& s) {
  std::vector<Plan> plans;
  for (const char* pattern : {"roundtrip", "loaded", "throughput", "broadcast"}) {
    const std::string name = pattern;
    if (!Wanted(options.patterns, name)) continue;
    // A quick run keeps to its budget: the loaded runs only when named.
    if (name == "loaded" && options.quick && options.patterns.empty()) continue;
    // Both need a host that other endpoints share.
    if (!system.broadcasts && (name == "broadcast" || name == "loaded")) continue;
    const int idle = name == "roundtrip" || name == "loaded" ? options.idleMembers : 0;
    // The 4 are the driver and the three working receivers of a loaded run: with 30 idle ones a
    // limit of 33 skips the pattern.
    if (4 + idle > system.maxEndpoints) {
      std::fprintf(stderr, "corvel-bench: %s %s skipped: at most %d endpoints\n",
                   system.name.c_str(), pattern, system.maxEndpoints);
      continue;
    }
    std::vector<int> members =
        std::string(pattern) == "broadcast" ? broadcastMembers : std::vector<int>{1};
    for (int m : members) {
      Plan p;
      p.system = system.name;
      p.pattern = pattern;
      p.members = m;
      p.idle = idle;
      p.reps = s.reps;
      p.deadlineMs = s.deadlineMs;
      p.minRepMs = s.minRepMs;
      std::vector<int> counts = Counts(pattern, m, s.scale);
      const std::vector<int>& payloads = AllPayloads();
      for (size_t i = 0; i < payloads.size(); ++i) {
        if (!Wanted(options.payloads, payloads[i])) continue;
        // The small message is what a bulk stream holds up.
        if (name == "loaded" && payloads[i] != 16) continue;
        if (!LargeWanted(options, name, payloads[i])) continue;
        if (payloads[i] > system.maxPayload) {
          std::fprintf(stderr, "corvel-bench: %s %s %d bytes skipped: %s\n", system.name.c_str(),
                       pattern, payloads[i], system.maxPayloadWhy.c_str());
          continue;
        }
        p.payloads.push_back(payloads[i]);
        p.counts.push_back(counts[i]);
      }
      if (!p.payloads.empty()) plans.push_back(p);
    }
  }
  return plans;
}

// The copy measurement stands for throughput at 1 MiB, so filters that leave out either drop it
// too.
bool CopyFloorWanted(const Options& options) {
  return Wanted(options.systems, std::string(copyFloorName)) &&
         Wanted(options.patterns, std::string("throughput")) && Wanted(options.payloads, 1 << 20);
}

}  // namespace

std::string CheckSystems(const Options& options) {
  // The copy floor runs in this process instead of a Session, so its name is accepted besides
  // those FindSystem knows.
  for (const std::string& name : options.systems)
    if (!FindSystem(name) && name != copyFloorName)
      return "unknown system \"" + name +
             "\" (corvel, unix-relay, unix-relay-batched, pair, qt-relay, dbus or memcpy-crc)";
  return "";
}

int RunBenchmarks(const Options& options) {
  Schedule schedule = options.quick ? Schedule{2, 20000, 0.02, 200} : Schedule{7, 60000, 1.0, 200};
  if (options.reps > 0) schedule.reps = options.reps;
  // Writing to a child that has died then returns an error instead of ending the benchmark.
  signal(SIGPIPE, SIG_IGN);
  struct sigaction stop = {};
  stop.sa_handler = [](int) { interrupted = true; };  // no SA_RESTART: waits see EINTR
  sigaction(SIGINT, &stop, nullptr);
  sigaction(SIGTERM, &stop, nullptr);
  // Declared before the sessions, so it is removed after their children are gone.
  TempDir dir;
  if (dir.Path().empty()) {
    std::perror("corvel-bench: temporary folder");
    return 1;
  }
  // Children inherit a private temp folder, so parallel runs never share
  // sockets or files; glog writes to stderr, which goes to each child's log.
  setenv("TMPDIR", dir.Path().c_str(), 1);
  setenv("GLOG_logtostderr", "1", 1);

  std::vector<Row> rows;
  int failures = 0, index = 0;
  for (const System& system : AllSystems()) {
    if (!Wanted(options.systems, system.name)) continue;
    for (const Plan& plan : Plans(system, options, schedule)) {
      if (interrupted) break;
      Session session(system, plan, dir.Path(), index++);
      try {
        std::vector<Row> got = session.Run();
        rows.insert(rows.end(), got.begin(), got.end());
        // Reached only on success; otherwise the destructor kills the children without the orderly
        // stop.
        session.Stop();
      } catch (const std::exception& e) {
        if (interrupted) break;
        ++failures;
        std::fprintf(stderr, "corvel-bench: %s %s (%d members) failed: %s\n%s\n",
                     system.name.c_str(), plan.pattern.c_str(), plan.members, e.what(),
                     session.Logs().c_str());
      }
    }
  }
  if (!interrupted && CopyFloorWanted(options))
    rows.push_back(MeasureCopyFloor(schedule.reps, schedule.minRepMs));
  // 128 plus 2, the number of SIGINT, as shells report it; the rows gathered so far are not
  // printed.
  if (interrupted) return 130;
  Machine machine = DescribeMachine(options.quick ? "quick" : "full");
  if (options.json)
    PrintJson(stdout, machine, rows);
  else
    PrintTable(stdout, machine, rows);
  return failures ? 1 : 0;
}

}  // namespace CorvelBench
