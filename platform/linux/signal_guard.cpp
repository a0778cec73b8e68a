#include "platform/linux/signal_guard.h"

#include <signal.h>
#include <unistd.h>

#include <array>
#include <cstring>

namespace bbflash::linuxport {
namespace {

constexpr std::array<int, 4> TerminationSignals = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
// A fault in a window, and abort() (an uncaught exception ends there too).
constexpr std::array<int, 3> FaultSignals = {SIGSEGV, SIGBUS, SIGABRT};

// The port the handlers restore: signal handlers are process-wide, so this one
// pointer is too. Set only while a SignalGuard lives.
LinuxPort* volatile guarded_port = nullptr;
struct sigaction previous[NSIG];

void Say(const char* text) {
  const std::size_t n = std::strlen(text);
  (void)!::write(STDERR_FILENO, text, n);
}

void OnSignal(int sig) {
  if (LinuxPort* port = guarded_port) {
    port->RestoreConfig();
    port->RestoreTerminal();
  }
  if (sig == SIGSEGV || sig == SIGBUS) {
    Say("bbflash: a memory access to the adapter failed (a driver may have claimed it, or the access fell "
        "outside its BAR); its configuration was put back.\n");
  } else {
    Say("bbflash: stopped by a signal; the adapter's configuration was put back.\n");
  }
  // End as the signal would: the default action, delivered when this handler returns
  // (a fault re-executes the access and meets the default action).
  struct sigaction dfl{};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(sig, &dfl, nullptr);
  if (sig != SIGSEGV && sig != SIGBUS) ::raise(sig);
}

sigset_t TerminationSet() {
  sigset_t set;
  sigemptyset(&set);
  for (int s : TerminationSignals) sigaddset(&set, s);
  return set;
}

}  // namespace

SignalGuard::SignalGuard(LinuxPort& port) {
  guarded_port = &port;
  struct sigaction sa{};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  // While one handler restores, no other signal interrupts it.
  for (int s : TerminationSignals) sigaddset(&sa.sa_mask, s);
  for (int s : TerminationSignals) ::sigaction(s, &sa, &previous[s]);
  for (int s : FaultSignals) ::sigaction(s, &sa, &previous[s]);
  // A closed output pipe must not end the process mid-write: the write fails instead.
  struct sigaction ignore{};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ::sigaction(SIGPIPE, &ignore, &previous[SIGPIPE]);
}

SignalGuard::~SignalGuard() {
  for (int s : TerminationSignals) ::sigaction(s, &previous[s], nullptr);
  for (int s : FaultSignals) ::sigaction(s, &previous[s], nullptr);
  ::sigaction(SIGPIPE, &previous[SIGPIPE], nullptr);
  guarded_port = nullptr;
  if (blocking_) UnblockTermination();
}

void SignalGuard::BlockTermination() {
  const sigset_t set = TerminationSet();
  ::sigprocmask(SIG_BLOCK, &set, nullptr);
  blocking_ = true;
}

void SignalGuard::UnblockTermination() {
  const sigset_t set = TerminationSet();
  ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
  blocking_ = false;
}

}  // namespace bbflash::linuxport
