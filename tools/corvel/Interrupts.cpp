#include "Interrupts.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

namespace CorvelTool {

namespace {

int pipeFds[2] = {-1, -1};

// Only async-signal-safe calls here: the self-pipe wakes the event loop.
void OnSignal(int signalNumber) {
  const char byte = static_cast<char>(signalNumber);
  const ssize_t ignored = ::write(pipeFds[1], &byte, 1);
  (void)ignored;
}

void Handle(int signalNumber, void (*handler)(int)) {
  struct sigaction action = {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(signalNumber, &action, nullptr);
}

bool Ignored(int signalNumber) {
  struct sigaction current = {};
  return sigaction(signalNumber, nullptr, &current) == 0 && current.sa_handler == SIG_IGN;
}

}  // namespace

Interrupts::Interrupts() {
  if (::pipe2(pipeFds, O_CLOEXEC | O_NONBLOCK) != 0) return;
  notifier = std::make_unique<QSocketNotifier>(pipeFds[0], QSocketNotifier::Read);
  connect(notifier.get(), &QSocketNotifier::activated, this, &Interrupts::Drain);
  Handle(SIGINT, OnSignal);
  Handle(SIGTERM, OnSignal);
  // A closed terminal hangs up; under nohup the signal stays ignored.
  hangUpIgnored = Ignored(SIGHUP);
  if (!hangUpIgnored) Handle(SIGHUP, OnSignal);
  // A closed stdout is then an error to handle, not a death.
  Handle(SIGPIPE, SIG_IGN);
}

Interrupts::~Interrupts() {
  Handle(SIGINT, SIG_DFL);
  Handle(SIGTERM, SIG_DFL);
  if (!hangUpIgnored) Handle(SIGHUP, SIG_DFL);
  notifier.reset();
  for (int& fd : pipeFds) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
}

void Interrupts::Drain() {
  char buffer[64];
  for (ssize_t got; (got = ::read(pipeFds[0], buffer, sizeof buffer)) > 0;) {
    if (signalNumber == 0) signalNumber = buffer[0];
  }
  if (signalNumber != 0) emit Interrupted();
}

}  // namespace CorvelTool
