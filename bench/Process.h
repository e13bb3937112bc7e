// Child processes of the benchmark: started with piped stdin/stdout, their
// stderr in a log file, read line by line with time-outs, and killed when the
// owner lets go of them, so that no run leaves a process behind.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace CorvelBench {

// Set by SIGINT/SIGTERM: every wait gives up, so that the run unwinds and
// cleans up after itself.
extern std::atomic<bool> interrupted;

class Child {
 public:
  Child() = default;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  bool Start(const std::string& program, const std::vector<std::string>& args,
             const std::string& logPath);
  pid_t Pid() const { return pid; }
  const std::string& LogPath() const { return logPath; }
  // One line of stdout without its newline; false on time-out or end of file.
  bool ReadLine(std::string& line, int timeoutMs);
  bool WriteLine(const std::string& line);
  // End of file on the child's stdin: the endpoints take it as "stop".
  void CloseInput();
  // Waits for a clean exit; kills the child when it does not come in time.
  bool Finish(int timeoutMs);
  void Kill();
  // CPU time of all the child's live threads, in nanoseconds.
  int64_t CpuNs() const;

 private:
  pid_t pid = -1;
  int in = -1, out = -1;
  std::string buffer, logPath;
};

// A private temporary folder, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& Path() const { return path; }

 private:
  std::string path;
};

std::string SelfExecutable();
std::string LogTail(const std::string& path, size_t maxBytes);

}  // namespace CorvelBench
