// Figures of one measurement, and their two presentations: a table with
// ratios to the floor (unix-relay) and to D-Bus, and JSON.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace bench {

constexpr double absent = -1;

struct Row {
  std::string system, pattern;
  int payloadBytes = 0, members = 1;
  double msgsPerS = absent, ackedMsgsPerS = absent, mbPerS = absent;
  double p50Us = absent, p99Us = absent, cpuUsPerMsg = absent;
};

struct Machine {
  int nproc = 0;
  std::string cpu, kernel, mode;
};

Machine DescribeMachine(const std::string& mode);
// From a driver's "row key=value ..." line.
Row ParseRow(const std::string& system, const std::string& line);
void PrintTable(std::FILE* out, const Machine& machine, const std::vector<Row>& rows);
void PrintJson(std::FILE* out, const Machine& machine, const std::vector<Row>& rows);

}  // namespace bench
