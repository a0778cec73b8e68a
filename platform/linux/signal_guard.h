#pragma once
// Keeps signals from leaving the adapter half written or not as it was found.
//
//  - SIGINT, SIGTERM, SIGHUP and SIGQUIT, a fault in a window (SIGSEGV,
//    SIGBUS) and abort() (SIGABRT; an uncaught exception ends there too) put
//    the adapter back (LinuxPort::RestoreConfig: the registers the access setup
//    changed, then the configuration words), restore the terminal, say on
//    standard error exactly what was put back, then end the process as the
//    signal would. SIGPIPE is ignored, so a closed output pipe cannot end a
//    write.
//  - From the first configuration write to the last restore (BlockTermination
//    to UnblockTermination, the backups included), every signal that can be
//    caught waits: none of them ends or stops the process in the middle of a
//    page, and each is acted on once the adapter is put back. The terminal's
//    stop signals (SIGTSTP, SIGTTIN, SIGTTOU) are ignored over that span, so
//    Ctrl-Z does nothing there. A fault cannot wait and is handled at once.
//
// One guard at a time per process (signal handlers are process-wide).

#include <csignal>

#include "platform/linux/linux_port.h"

namespace bbflash::linuxport {

class SignalGuard {
 public:
  explicit SignalGuard(LinuxPort& port);
  ~SignalGuard();
  SignalGuard(const SignalGuard&) = delete;
  SignalGuard& operator=(const SignalGuard&) = delete;

  // Every signal that can be caught waits from here; the terminal's stop
  // signals are ignored.
  void BlockTermination();
  // Signals that came meanwhile are acted on now; the caller has restored first.
  void UnblockTermination();
  [[nodiscard]] bool blocking() const { return blocking_; }

 private:
  bool blocking_ = false;
};

// The signals BlockTermination holds: all but the faults, those that cannot be
// caught, and the terminal's stop signals (ignored instead).
[[nodiscard]] sigset_t HeldSignals();

// What UnblockTermination does, for a path that must let signals through
// before the guard's end (the restart, once the adapter is put back).
void ReleaseHeldSignals();

}  // namespace bbflash::linuxport
