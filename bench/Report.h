// Figures of one measurement, and their two presentations: a table with
// ratios to the floor (unix-relay) and to D-Bus, and JSON.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "Stats.h"

namespace CorvelBench {

struct Row {
  std::string system, pattern;
  int payloadBytes = 0, members = 1, idleMembers = 0;
  Spread msgsPerS, ackedMsgsPerS, mbPerS, p50Us, p99Us, cpuUsPerMsg;
  Spread cpuMsPerMiB;  // cpuUsPerMsg over the payload bytes it moved
  Spread repMs;        // how long one repetition took
};

struct Machine {
  int nproc = 0;
  std::string cpu, kernel, mode;
};

Machine DescribeMachine(const std::string& mode);
// " key=median key_min=min key_max=max" for a driver's row line; empty when absent.
std::string RowFields(const char* key, const Spread& spread);
// From a driver's "row key=value ..." line.
Row ParseRow(const std::string& system, const std::string& line);
// MB/s from the message rate, for the payloads where it is given.
void DeriveBandwidth(Row& row);
void PrintTable(std::FILE* out, const Machine& machine, const std::vector<Row>& rows);
void PrintJson(std::FILE* out, const Machine& machine, const std::vector<Row>& rows);

}  // namespace CorvelBench
