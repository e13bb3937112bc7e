// Command-line options of the benchmark, and the plan that the parent hands
// to every endpoint process it starts.
#pragma once

#include <string>
#include <vector>

namespace CorvelBench {

struct Options {
  bool quick = false;
  bool json = false;
  bool help = false, version = false;
  std::vector<std::string> systems;   // empty: all
  std::vector<std::string> patterns;  // empty: all
  std::vector<int> payloads;          // empty: all
  int reps = 0;                       // 0: the mode's default
  int idleMembers = 0;                // members that only sit in the context of a round trip
};

// What one endpoint process does. Travels as "--role key=value ..." arguments.
struct Plan {
  std::string system;
  std::string role;     // driver, receiver, hub
  std::string pattern;  // roundtrip, loaded, throughput, broadcast
  std::string address;  // relay socket, bus address or context name
  int id = 0;           // endpoint number; the driver is 0
  int members = 1;      // receiving endpoints
  int idle = 0;         // endpoints that only sit there, after the working ones
  int reps = 1;
  int deadlineMs = 30000;
  int minRepMs = 0;  // each measured repetition lasts at least this long
  std::vector<int> payloads;
  std::vector<int> counts;  // messages per run, one per payload
};

// The payload sizes every pattern runs with.
const std::vector<int>& AllPayloads();

// Endpoints 1 to this many take part in a pattern other than broadcast (one
// answers or receives; in loaded two more stream); the idle ones are
// numbered after them.
int WorkingReceivers(const std::string& pattern);
bool IsIdleEndpoint(const Plan& plan);

// Returns an empty text, or the one-line reason the arguments are refused.
// System names are checked by the caller, who knows the systems.
std::string ParseOptions(int argc, char** argv, Options& options);
void PrintUsage();
bool IsRoleInvocation(int argc, char** argv);
bool ParsePlan(int argc, char** argv, Plan& plan);
std::vector<std::string> PlanArguments(const Plan& plan);

}  // namespace CorvelBench
