#include "platform/linux/signal_guard.h"

#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <array>
#include <cstring>

namespace bbflash::linuxport {
namespace {

constexpr std::array<int, 4> TerminationSignals = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
// A fault in a window, and abort() (an uncaught exception ends there too).
constexpr std::array<int, 3> FaultSignals = {SIGSEGV, SIGBUS, SIGABRT};
// Raised by the instruction that faults: they cannot wait.
constexpr std::array<int, 6> Synchronous = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS};
constexpr std::array<int, 3> TerminalStops = {SIGTSTP, SIGTTIN, SIGTTOU};

// The port the handlers restore: signal handlers are process-wide, so this one
// pointer is too. Set only while a SignalGuard lives.
LinuxPort* volatile guarded_port = nullptr;
struct sigaction previous[NSIG];
struct sigaction previous_stop[NSIG];
volatile sig_atomic_t stops_ignored = 0;

void Say(const char* text, std::size_t n) {
  while (n > 0) {
    const ssize_t put = ::write(STDERR_FILENO, text, n);
    if (put <= 0) return;
    text += put;
    n -= static_cast<std::size_t>(put);
  }
}

bool IsFault(int sig) { return sig == SIGSEGV || sig == SIGBUS; }

void OnSignal(int sig, siginfo_t* info, void*) {
  RestoreReport put;
  RestoreReport lost;
  if (LinuxPort* port = guarded_port) {
    port->RestoreConfig(&put, IsFault(sig) && info != nullptr ? info->si_addr : nullptr, &lost);
    port->RestoreTerminal();
  }
  RestoreReport line;
  if (IsFault(sig)) {
    line.Append("bbflash: a memory access to the adapter failed (a driver may have claimed it, or the access fell "
                "outside its BAR)");
  } else {
    line.Append("bbflash: stopped by SIG");
    const char* name = ::sigabbrev_np(sig);
    line.Append(name != nullptr ? name : "NAL");
  }
  if (put.empty() && lost.empty()) {
    line.Append("; nothing on the adapter was left to put back.\n");
  } else {
    if (!put.empty()) {
      line.Append("; put back: ");
      line.Append(put.text());
    }
    if (!lost.empty()) {
      line.Append("; could not put back: ");
      line.Append(lost.text());
    }
    line.Append(".\n");
  }
  Say(line.text(), line.length());
  // End as the signal would: the default action, delivered when this handler returns
  // (a fault re-executes the access and meets the default action).
  struct sigaction dfl{};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(sig, &dfl, nullptr);
  if (!IsFault(sig)) ::raise(sig);
}

void IgnoreTerminalStops() {
  if (stops_ignored != 0) return;
  struct sigaction ignore{};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  for (int s : TerminalStops) ::sigaction(s, &ignore, &previous_stop[s]);
  stops_ignored = 1;
}

void RestoreTerminalStops() {
  if (stops_ignored == 0) return;
  for (int s : TerminalStops) ::sigaction(s, &previous_stop[s], nullptr);
  stops_ignored = 0;
}

}  // namespace

sigset_t HeldSignals() {
  sigset_t set;
  sigfillset(&set);
  for (int s : Synchronous) sigdelset(&set, s);
  // Ignored instead: a blocked signal is kept pending even when ignored, and
  // would stop the process once released.
  for (int s : TerminalStops) sigdelset(&set, s);
  sigdelset(&set, SIGKILL);
  sigdelset(&set, SIGSTOP);
  return set;
}

void ReleaseHeldSignals() {
  RestoreTerminalStops();
  const sigset_t set = HeldSignals();
  ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
}

SignalGuard::SignalGuard(LinuxPort& port) {
  guarded_port = &port;
  struct sigaction sa{};
  sa.sa_sigaction = OnSignal;
  sa.sa_flags = SA_SIGINFO;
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
  const sigset_t set = HeldSignals();
  ::sigprocmask(SIG_BLOCK, &set, nullptr);
  IgnoreTerminalStops();
  blocking_ = true;
}

void SignalGuard::UnblockTermination() {
  ReleaseHeldSignals();
  blocking_ = false;
}

}  // namespace bbflash::linuxport
