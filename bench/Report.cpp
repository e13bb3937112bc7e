/*
 * Turns the drivers' text lines into rows of figures and prints them as a table or as JSON.
 * RowFields writes a figure as key=value text, ParseRow reads it back, and DeriveBandwidth adds
 * the per-byte figures. One list of keys serves both ParseRow and PrintJson, so a figure added
 * there is read and printed under the same name. PrintTable looks up each ratio's reference row
 * among the rows it is given, so it needs those of the whole run at once.
 */
#include "Report.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace CorvelBench {
namespace {

// Smallest payload, 65536 bytes, that gets the per-byte figures.
constexpr int largePayload = 64 << 10;

std::string CpuModel() {
  std::ifstream in("/proc/cpuinfo");
  std::string line;
  // Skips the colon and the space after it to reach the model's name; the first processor listed
  // speaks for all.
  while (std::getline(in, line))
    if (line.rfind("model name", 0) == 0) return line.substr(line.find(':') + 2);
  return "unknown";
}

// Quotes and backslashes are escaped and control characters dropped; bytes above 127 pass
// unchanged, so UTF-8 text survives.
std::string JsonString(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    if (unsigned(c) >= 0x20) out += c;
  }
  return out + "\"";
}

// Fixed notation keeps exponents out: 12.3456 becomes 12.346, and 250.4 becomes 250.
std::string Number(double v) {
  std::ostringstream s;
  s.precision(v >= 100 ? 0 : 3);
  s << std::fixed << v;
  return s.str();
}

// A negative value stands for a missing figure. 1234567 becomes 1.23M, 45678 becomes 45.7k and
// 9999 stays 9999.
std::string Human(double v) {
  if (v < 0) return "-";
  const char* unit = "";
  if (v >= 1e6)
    v /= 1e6, unit = "M";
  else if (v >= 1e4)
    v /= 1e3, unit = "k";
  std::ostringstream s;
  s.precision(v >= 100 ? 0 : v >= 10 ? 1 : 2);
  s << std::fixed << v << unit;
  return s.str();
}

// Divides in whole units: 65536 gives 64 KiB, 1536 only 1 KiB.
std::string PayloadText(int bytes) {
  if (bytes >= 1 << 20) return std::to_string(bytes >> 20) + " MiB";
  if (bytes >= 1 << 10) return std::to_string(bytes >> 10) + " KiB";
  return std::to_string(bytes) + " B";
}

struct RowKey {
  const char* name;
  Spread Row::*field;
};

const RowKey rowKeys[] = {
    {"msgs_per_s", &Row::msgsPerS},
    {"acked_msgs_per_s", &Row::ackedMsgsPerS},
    {"mb_per_s", &Row::mbPerS},
    {"p50_us", &Row::p50Us},
    {"p99_us", &Row::p99Us},
    {"cpu_us_per_msg", &Row::cpuUsPerMsg},
    {"cpu_ms_per_mib", &Row::cpuMsPerMiB},
    {"rep_ms", &Row::repMs},
};

// The figure a row key names, and which of its three values; null for no figure.
double* RowValue(Row& row, const std::string& key) {
  for (const RowKey& k : rowKeys) {
    // Keys are compared whole, so msgs_per_s can't match acked_msgs_per_s; p50_us_max leads to the
    // max of p50Us.
    Spread& spread = row.*k.field;
    std::string name = k.name;
    if (key == name) return &spread.median;
    if (key == name + "_min") return &spread.min;
    if (key == name + "_max") return &spread.max;
  }
  return nullptr;
}

// Finds the reference system's row for the same pattern, payload and member counts; null when that
// system has no such row, which the ratio shows as a dash.
const Row* Peer(const std::vector<Row>& rows, const Row& row, const char* system) {
  for (const Row& r : rows)
    if (r.system == system && r.pattern == row.pattern && r.payloadBytes == row.payloadBytes &&
        r.members == row.members && r.idleMembers == row.idleMembers)
      return &r;
  return nullptr;
}

std::string Ratio(double v, const Row* peer, Spread Row::*field) {
  // A reference of zero or less can't be divided by. Otherwise 50 against 20 gives 2.50.
  if (v < 0 || !peer || (peer->*field).median <= 0) return "-";
  std::ostringstream s;
  s.precision(2);
  s << std::fixed << v / (peer->*field).median;
  return s.str();
}

// "median (x floor / x dbus)"
std::string Cell(const std::vector<Row>& rows, const Row& row, Spread Row::*field) {
  double v = (row.*field).median;
  if (v < 0) return "-";
  return Human(v) + " (" + Ratio(v, Peer(rows, row, "unix-relay"), field) + "/" +
         Ratio(v, Peer(rows, row, "dbus"), field) + ")";
}

// The leading comma relies on the caller having written a field before.
void Field(std::ostringstream& json, const char* key, const Spread& spread) {
  if (!spread.Present()) return;
  json << ",\"" << key << "\":" << Number(spread.median) << ",\"" << key
       << "_min\":" << Number(spread.min) << ",\"" << key << "_max\":" << Number(spread.max);
}

}  // namespace

Machine DescribeMachine(const std::string& mode) {
  Machine m;
  m.nproc = int(sysconf(_SC_NPROCESSORS_ONLN));
  m.cpu = CpuModel();
  utsname u;
  if (uname(&u) == 0) m.kernel = std::string(u.sysname) + " " + u.release;
  m.mode = mode;
  return m;
}

std::string RowFields(const char* key, const Spread& spread) {
  if (!spread.Present()) return "";
  std::ostringstream out;
  // 17 significant digits bring a double back unchanged through the text.
  out.precision(17);
  out << " " << key << "=" << spread.median << " " << key << "_min=" << spread.min << " " << key
      << "_max=" << spread.max;
  return out.str();
}

// Keys may come in any order and unknown ones are ignored. Values can't contain spaces, since
// items are split at them.
Row ParseRow(const std::string& system, const std::string& line) {
  Row row;
  row.system = system;
  std::istringstream in(line);
  std::string item;
  in >> item;  // "row"
  while (in >> item) {
    size_t eq = item.find('=');
    std::string key = item.substr(0, eq), value = item.substr(eq + 1);
    if (key == "pattern")
      row.pattern = value;
    else if (key == "payload_bytes")
      row.payloadBytes = std::atoi(value.c_str());
    else if (key == "members")
      row.members = std::atoi(value.c_str());
    else if (key == "idle_members")
      row.idleMembers = std::atoi(value.c_str());
    else if (double* figure = RowValue(row, key))
      *figure = std::atof(value.c_str());
  }
  // The message rate is enough for the bandwidth; the runner calls this again after setting
  // cpuUsPerMsg.
  DeriveBandwidth(row);
  return row;
}

// Round trips carry the payload twice. At 65536 bytes that is 131072 per message, so 1000 a second
// make 131.072 MB/s, and 50 us of CPU each make 0.4 ms per MiB, as eight of them fill one. Smaller
// payloads leave both figures untouched.
void DeriveBandwidth(Row& row) {
  if (row.payloadBytes < largePayload) return;
  double perMessage = row.pattern == "roundtrip" || row.pattern == "loaded" ? 2.0 * row.payloadBytes
                                                                            : row.payloadBytes;
  // MB is 10^6 bytes here, while the CPU figure below counts MiB of 2^20.
  row.mbPerS = row.msgsPerS.Scaled(perMessage / 1e6);
  if (row.cpuUsPerMsg.Present())
    row.cpuMsPerMiB = row.cpuUsPerMsg.Scaled((1 << 20) / perMessage / 1e3);
}

void PrintTable(std::FILE* out, const Machine& machine, const std::vector<Row>& rows) {
  std::fprintf(out, "corvel-bench (%s) on %d x %s, %s\n", machine.mode.c_str(), machine.nproc,
               machine.cpu.c_str(), machine.kernel.c_str());
  std::fprintf(out,
               "Each figure: value (ratio to unix-relay / ratio to dbus). Rates are messages per\n"
               "second (round trips, deliveries for broadcast); acked: until the sender holds\n"
               "every acknowledgement; cpu: all processes' CPU per round trip, message or "
               "delivery;\n"
               "cpu ms/MiB: the same per MiB of payload moved (payloads of 64 KiB and more).\n"
               "Limits: pair is two processes on one socket pair (no hub), a message of 64 KiB\n"
               "or more read from the kernel straight into the buffer handed on (reused once\n"
               "let go, as Corvel's member does) with Corvel's send buffer; unix-relay forwards\n"
               "and acknowledges every message with its own write; unix-relay-batched forwards\n"
               "what one read brought with one writev per destination and one acknowledgement;\n"
               "memcpy-crc is one copy and one checksum pass per message in one thread.\n"
               "Round trips: Corvel's path has eight thread hand-offs (owner, client, server,\n"
               "client, owner, and back) where the relays have four. loaded: 16 B round trips\n"
               "while two other endpoints stream 1 MiB messages through the same host; idle:\n"
               "endpoints that only sit in the context meanwhile. dbus has no rows past 64 MiB:\n"
               "libdbus aborts on a larger message.\n\n");
  // The column widths here and in the row format below have to change together.
  std::fprintf(out, "%-18s %-10s %7s %3s %4s %-20s %-20s %-20s %-20s %-20s %-20s %-20s\n", "system",
               "pattern", "payload", "n", "idle", "msgs/s", "acked msgs/s", "MB/s", "p50 us",
               "p99 us", "cpu us/msg", "cpu ms/MiB");
  for (const Row& r : rows)
    std::fprintf(out, "%-18s %-10s %7s %3d %4d %-20s %-20s %-20s %-20s %-20s %-20s %-20s\n",
                 r.system.c_str(), r.pattern.c_str(), PayloadText(r.payloadBytes).c_str(),
                 r.members, r.idleMembers, Cell(rows, r, &Row::msgsPerS).c_str(),
                 Cell(rows, r, &Row::ackedMsgsPerS).c_str(), Cell(rows, r, &Row::mbPerS).c_str(),
                 Cell(rows, r, &Row::p50Us).c_str(), Cell(rows, r, &Row::p99Us).c_str(),
                 Cell(rows, r, &Row::cpuUsPerMsg).c_str(),
                 Cell(rows, r, &Row::cpuMsPerMiB).c_str());
}

void PrintJson(std::FILE* out, const Machine& machine, const std::vector<Row>& rows) {
  std::ostringstream json;
  json << "{\"machine\":{\"nproc\":" << machine.nproc << ",\"cpu\":" << JsonString(machine.cpu)
       << ",\"kernel\":" << JsonString(machine.kernel) << ",\"mode\":" << JsonString(machine.mode)
       << "},\"rows\":[";
  for (size_t i = 0; i < rows.size(); ++i) {
    const Row& r = rows[i];
    json << (i ? "," : "") << "{\"system\":" << JsonString(r.system)
         << ",\"pattern\":" << JsonString(r.pattern) << ",\"payload_bytes\":" << r.payloadBytes;
    // Only broadcast runs vary the number of members, so other rows leave it out.
    if (r.pattern == "broadcast") json << ",\"members\":" << r.members;
    if (r.idleMembers > 0) json << ",\"idle_members\":" << r.idleMembers;
    // An absent figure leaves out its keys instead of printing a null.
    for (const RowKey& k : rowKeys) Field(json, k.name, r.*k.field);
    json << "}";
  }
  json << "]}\n";
  std::fputs(json.str().c_str(), out);
}

}  // namespace CorvelBench
