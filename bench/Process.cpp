/*
 * Starts the benchmark's endpoint processes, talks to them in lines over two pipes, and measures
 * their CPU time through /proc. Start forks and wires the pipes; ReadLine and WriteLine then carry
 * the conversation until Finish closes the child's input and waits, or Kill ends it by force. An
 * id or descriptor of -1 means there is nothing left to signal, wait for or close.
 */
#include "Process.h"

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "Clock.h"

namespace CorvelBench {

std::atomic<bool> interrupted{false};

namespace {

// The first number in schedstat is the time spent on a CPU, in nanoseconds. A thread that has
// already gone counts as 0.
int64_t ReadTaskCpuNs(const std::string& taskDir) {
  std::ifstream in(taskDir + "/schedstat");
  long long runNs = 0;
  in >> runNs;
  return runNs;
}

int64_t ReadStatCpuNs(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The process name stands in parentheses and may hold spaces or parentheses itself, so counting
  // starts after the last one.
  size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string skip;
  for (int i = 0; i < 11; ++i) fields >> skip;  // state .. cmajflt
  long long utime = 0, stime = 0;
  fields >> utime >> stime;
  // At 100 ticks a second one tick becomes 10,000,000 ns.
  return (utime + stime) * (1000000000LL / sysconf(_SC_CLK_TCK));
}

void ExecChild(const std::string& program, const std::vector<std::string>& args,
               const std::string& logPath, int inFd, int outFd) {
  // However the parent ends, its children end with it.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  int logFd = open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  // The copies made by dup2 stay open across exec, while the close-on-exec pipe ends vanish.
  dup2(inFd, 0);
  dup2(outFd, 1);
  if (logFd >= 0) dup2(logFd, 2);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  execv(program.c_str(), argv.data());
  _exit(127);
}

}  // namespace

Child::~Child() { Kill(); }

bool Child::Start(const std::string& program, const std::vector<std::string>& args,
                  const std::string& log) {
  int toChild[2], fromChild[2];
  // Without close-on-exec a child started later would inherit this pipe's writing end, and closing
  // ours would no longer give end of file.
  if (pipe2(toChild, O_CLOEXEC) || pipe2(fromChild, O_CLOEXEC)) return false;
  logPath = log;
  pid = fork();
  if (pid == 0) ExecChild(program, args, logPath, toChild[0], fromChild[1]);
  // The parent drops the child's ends; holding the writing one would hide end of file from
  // ReadLine.
  close(toChild[0]);
  close(fromChild[1]);
  in = toChild[1];
  out = fromChild[0];
  if (pid < 0) {
    CloseInput();
    return false;
  }
  return true;
}

bool Child::ReadLine(std::string& line, int timeoutMs) {
  int64_t deadline = NowNs() + int64_t(timeoutMs) * 1000000;
  for (;;) {
    size_t nl = buffer.find('\n');
    if (nl != std::string::npos) {
      line = buffer.substr(0, nl);
      buffer.erase(0, nl + 1);
      return true;
    }
    // A line already buffered is returned before this check, even past the deadline.
    int leftMs = int((deadline - NowNs()) / 1000000);
    if (out < 0 || leftMs <= 0 || interrupted) return false;
    pollfd p{out, POLLIN, 0};
    int ready = poll(&p, 1, leftMs);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    char chunk[4096];
    ssize_t n = read(out, chunk, sizeof chunk);
    if (n <= 0) return false;
    buffer.append(chunk, size_t(n));
  }
}

bool Child::WriteLine(const std::string& line) {
  std::string text = line + "\n";
  return in >= 0 && write(in, text.data(), text.size()) == ssize_t(text.size());
}

void Child::CloseInput() {
  if (in >= 0) close(in);
  in = -1;
}

bool Child::Finish(int timeoutMs) {
  CloseInput();
  int64_t deadline = NowNs() + int64_t(timeoutMs) * 1000000;
  while (pid > 0) {
    int status = 0;
    pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) {
      // The child is reaped and its number may be reused; -1 keeps Kill from signalling a
      // stranger.
      pid = -1;
      return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    if (NowNs() > deadline) break;
    usleep(2000);
  }
  Kill();
  return false;
}

void Child::Kill() {
  CloseInput();
  if (pid > 0) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    pid = -1;
  }
  if (out >= 0) close(out);
  out = -1;
}

// Adds up the live threads; when that gives nothing, falls back on the coarser tick counts of the
// whole process.
int64_t Child::CpuNs() const {
  if (pid <= 0) return 0;
  std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = opendir(tasks.c_str());
  if (!dir) return ReadStatCpuNs(pid);
  int64_t sum = 0;
  while (dirent* entry = readdir(dir))
    if (entry->d_name[0] != '.') sum += ReadTaskCpuNs(tasks + "/" + entry->d_name);
  closedir(dir);
  return sum > 0 ? sum : ReadStatCpuNs(pid);
}

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/corvel-bench-XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  // mkdtemp replaces the X's in place, hence the writable buffer; path stays empty on failure.
  if (mkdtemp(name.data())) path = name.data();
}

TempDir::~TempDir() {
  if (path.empty()) return;
  // Depth first empties each folder before removing it, and links are removed, not followed.
  nftw(
      path.c_str(), [](const char* p, const struct stat*, int, FTW*) { return remove(p); }, 16,
      FTW_DEPTH | FTW_PHYS);
}

std::string SelfExecutable() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, size_t(n)) : std::string();
}

std::string LogTail(const std::string& path, size_t maxBytes) {
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return text.size() > maxBytes ? text.substr(text.size() - maxBytes) : text;
}

}  // namespace CorvelBench
