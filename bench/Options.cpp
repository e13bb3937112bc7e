#include "Options.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

namespace bench {
namespace {

std::vector<std::string> SplitList(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream in(text);
  std::string item;
  while (std::getline(in, item, ','))
    if (!item.empty()) out.push_back(item);
  return out;
}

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

void Usage() {
  std::fprintf(stderr,
               "usage: corvel-bench [--quick] [--json] [--reps N]\n"
               "                    [--systems corvel,unix-relay,qt-relay,dbus]\n"
               "                    [--patterns roundtrip,throughput,broadcast]\n"
               "                    [--payloads 16,1024,65536,1048576]\n");
}

}  // namespace

bool ParseOptions(int argc, char** argv, Options& options) {
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    bool hasValue = i + 1 < argc;
    if (arg == "--quick") {
      options.quick = true;
    } else if (arg == "--json") {
      options.json = true;
    } else if (arg == "--systems" && hasValue) {
      options.systems = SplitList(argv[++i]);
    } else if (arg == "--patterns" && hasValue) {
      options.patterns = SplitList(argv[++i]);
    } else if (arg == "--payloads" && hasValue) {
      options.payloads = SplitInts(argv[++i]);
    } else if (arg == "--reps" && hasValue) {
      options.reps = std::atoi(argv[++i]);
    } else {
      Usage();
      return false;
    }
  }
  return true;
}

bool IsRoleInvocation(int argc, char** argv) { return argc > 1 && !std::strcmp(argv[1], "--role"); }

bool ParsePlan(int argc, char** argv, Plan& plan) {
  for (int i = 2; i < argc; ++i) {
    std::string arg = argv[i];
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
    else if (key == "reps")
      plan.reps = std::atoi(value.c_str());
    else if (key == "deadline")
      plan.deadlineMs = std::atoi(value.c_str());
    else if (key == "payloads")
      plan.payloads = SplitInts(value);
    else if (key == "counts")
      plan.counts = SplitInts(value);
    else
      return false;
  }
  return !plan.system.empty() && !plan.role.empty() && plan.payloads.size() == plan.counts.size();
}

std::vector<std::string> PlanArguments(const Plan& plan) {
  return {"--role",
          "system=" + plan.system,
          "role=" + plan.role,
          "pattern=" + plan.pattern,
          "address=" + plan.address,
          "id=" + std::to_string(plan.id),
          "members=" + std::to_string(plan.members),
          "reps=" + std::to_string(plan.reps),
          "deadline=" + std::to_string(plan.deadlineMs),
          "payloads=" + JoinInts(plan.payloads),
          "counts=" + JoinInts(plan.counts)};
}

}  // namespace bench
