/*
 * Turns the command line into Options for a user's run, or into a Plan for one endpoint, and
 * writes a Plan back out as arguments. IsRoleInvocation tells the two forms apart by the first
 * argument. ParseOptions and its helpers return an error text, where an empty one means success,
 * while ParsePlan returns a bool. PlanArguments and ParsePlan are two halves of one format and
 * must change together.
 */
#include "Options.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

namespace CorvelBench {
namespace {

// Empty items are dropped: "a,,b," gives a and b, and an empty text gives an empty list.
std::vector<std::string> SplitList(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream in(text);
  std::string item;
  while (std::getline(in, item, ','))
    if (!item.empty()) out.push_back(item);
  return out;
}

// Reads back what JoinInts wrote, an empty list included. Items are not checked: atoi turns text
// without a leading number into 0.
std::vector<int> SplitInts(const std::string& text) {
  std::vector<int> out;
  for (const std::string& item : SplitList(text)) out.push_back(std::atoi(item.c_str()));
  return out;
}

std::string JoinInts(const std::vector<int>& values) {
  std::string out;
  for (int v : values) out += (out.empty() ? "" : ",") + std::to_string(v);
  return out;
}

// A whole number above zero, all of the text; 0 for anything else.
int PositiveInt(const std::string& text) {
  char* end = nullptr;
  // strtol sets errno on overflow but does not clear it, so a leftover value would make a good
  // number look bad.
  errno = 0;
  long value = std::strtol(text.c_str(), &end, 10);
  bool whole = !text.empty() && *end == '\0' && errno == 0;
  // 0 can stand for failure because the callers accept only numbers above it. "12x" gives 0 as the
  // x is left over, and 3000000000 gives 0 as it is above INT_MAX.
  return whole && value > 0 && value <= INT_MAX ? int(value) : 0;
}

std::string Quoted(const std::string& text) { return "\"" + text + "\""; }

std::string CheckPatterns(const std::vector<std::string>& patterns) {
  // These names are repeated in the message below and in PrintUsage, so a new pattern has to be
  // added in all three places.
  static const std::vector<std::string> names = {"roundtrip", "loaded", "throughput", "broadcast"};
  for (const std::string& p : patterns)
    if (std::find(names.begin(), names.end(), p) == names.end())
      return "unknown pattern " + Quoted(p) + " (roundtrip, loaded, throughput or broadcast)";
  return patterns.empty() ? "--patterns needs at least one pattern" : "";
}

std::string ReadPayloads(const std::string& text, std::vector<int>& payloads) {
  const std::vector<int>& all = AllPayloads();
  for (const std::string& item : SplitList(text)) {
    int bytes = PositiveInt(item);
    // PositiveInt gives 0 for text that is no number, and 0 is not in AllPayloads, so this one
    // test catches both typing errors and sizes that are not offered.
    if (std::find(all.begin(), all.end(), bytes) == all.end())
      return "unknown payload " + Quoted(item) +
             " (16, 1024, 65536, 1048576, 16777216 or 104857600)";
    payloads.push_back(bytes);
  }
  return payloads.empty() ? "--payloads needs at least one size" : "";
}

// Expects an arg from the withValue list in ParseOptions. What matches no test here is taken as
// --reps, so a new option needs its own branch before the end.
std::string ReadValueOption(const std::string& arg, const std::string& value, Options& options) {
  if (arg == "--systems") {
    options.systems = SplitList(value);
    return options.systems.empty() ? "--systems needs at least one system" : "";
  }
  if (arg == "--patterns") {
    options.patterns = SplitList(value);
    return CheckPatterns(options.patterns);
  }
  if (arg == "--payloads") return ReadPayloads(value, options.payloads);
  if (arg == "--idle-members") {
    options.idleMembers = PositiveInt(value);
    return options.idleMembers
               ? ""
               : "--idle-members needs a whole number above 0, not " + Quoted(value);
  }
  options.reps = PositiveInt(value);
  return options.reps ? "" : "--reps needs a whole number above 0, not " + Quoted(value);
}

}  // namespace

const std::vector<int>& AllPayloads() {
  static const std::vector<int> payloads = {16, 1 << 10, 64 << 10, 1 << 20, 16 << 20, 100 << 20};
  return payloads;
}

// The loaded pattern needs endpoint 1 and also the two ends of the bulk stream, streamerId 2 and
// streamSinkId 3.
int WorkingReceivers(const std::string& pattern) { return pattern == "loaded" ? 3 : 1; }

bool IsIdleEndpoint(const Plan& plan) {
  // Working receivers have the lowest ids. With idle members, a roundtrip run has idle endpoints
  // from id 2 on, and a loaded run from id 4 on. With idle at 0 no endpoint counts as idle.
  return plan.role == "receiver" && plan.idle > 0 && plan.id > WorkingReceivers(plan.pattern);
}

void PrintUsage() {
  std::printf(
      "usage: corvel-bench [--quick] [--json] [--reps N] [--idle-members K]\n"
      "                    [--systems corvel,unix-relay,unix-relay-batched,pair,qt-relay,dbus,"
      "memcpy-crc]\n"
      "                    [--patterns roundtrip,loaded,throughput,broadcast]\n"
      "                    [--payloads 16,1024,65536,1048576,16777216,104857600]\n"
      "       corvel-bench --version | --help\n");
}

// Stops at the first error, leaving what was read before it in options. --help and --version only
// set a flag, so a wrong option after them is still reported.
std::string ParseOptions(int argc, char** argv, Options& options) {
  static const std::vector<std::string> withValue = {"--systems", "--patterns", "--payloads",
                                                     "--reps", "--idle-members"};
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--quick") {
      options.quick = true;
    } else if (arg == "--json") {
      options.json = true;
    } else if (arg == "--help" || arg == "-h") {
      options.help = true;
    } else if (arg == "--version") {
      options.version = true;
    } else if (std::find(withValue.begin(), withValue.end(), arg) != withValue.end()) {
      if (i + 1 >= argc) return arg + " needs a value";
      // The increment steps over the value, whatever it looks like: in "--reps --json" the second
      // word is taken as the number and refused.
      std::string error = ReadValueOption(arg, argv[++i], options);
      if (!error.empty()) return error;
    } else {
      return "unknown option " + Quoted(arg);
    }
  }
  return "";
}

// The marker counts only as the first argument, which is why ParsePlan starts reading at index 2.
bool IsRoleInvocation(int argc, char** argv) { return argc > 1 && !std::strcmp(argv[1], "--role"); }

bool ParsePlan(int argc, char** argv, Plan& plan) {
  for (int i = 2; i < argc; ++i) {
    std::string arg = argv[i];
    // Splits at the first equals sign, so a value such as an address may contain more of them.
    size_t eq = arg.find('=');
    if (eq == std::string::npos) return false;
    std::string key = arg.substr(0, eq), value = arg.substr(eq + 1);
    if (key == "system")
      plan.system = value;
    else if (key == "role")
      plan.role = value;
    else if (key == "pattern")
      plan.pattern = value;
    else if (key == "address")
      plan.address = value;
    else if (key == "id")
      plan.id = std::atoi(value.c_str());
    else if (key == "members")
      plan.members = std::atoi(value.c_str());
    else if (key == "idle")
      plan.idle = std::atoi(value.c_str());
    else if (key == "reps")
      plan.reps = std::atoi(value.c_str());
    else if (key == "deadline")
      plan.deadlineMs = std::atoi(value.c_str());
    else if (key == "minrep")
      plan.minRepMs = std::atoi(value.c_str());
    else if (key == "payloads")
      plan.payloads = SplitInts(value);
    else if (key == "counts")
      plan.counts = SplitInts(value);
    else
      return false;
  }
  // Payloads and counts are parallel lists: payloads=16,1024 with counts=500 is refused, while two
  // empty lists pass. Keys that were not given leave their fields in plan as they were.
  return !plan.system.empty() && !plan.role.empty() && plan.payloads.size() == plan.counts.size();
}

// "--role" must stay first for IsRoleInvocation. Each key after it needs a branch in ParsePlan,
// which rejects a key it does not know; the order of the keys does not matter.
std::vector<std::string> PlanArguments(const Plan& plan) {
  return {"--role",
          "system=" + plan.system,
          "role=" + plan.role,
          "pattern=" + plan.pattern,
          "address=" + plan.address,
          "id=" + std::to_string(plan.id),
          "members=" + std::to_string(plan.members),
          "idle=" + std::to_string(plan.idle),
          "reps=" + std::to_string(plan.reps),
          "deadline=" + std::to_string(plan.deadlineMs),
          "minrep=" + std::to_string(plan.minRepMs),
          "payloads=" + JoinInts(plan.payloads),
          "counts=" + JoinInts(plan.counts)};
}

}  // namespace CorvelBench
