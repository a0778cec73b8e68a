#pragma once
// Puts the adapter back when the process is stopped: SIGINT, SIGTERM, SIGHUP
// and SIGQUIT (and SIGSEGV, SIGBUS: a fault in a window; SIGABRT: abort() or
// an uncaught exception) restore the port's configuration words and the
// terminal, say so on standard error, then end the process as the signal
// would. SIGPIPE is ignored, so a closed output pipe cannot end a write. From the first flash write to the end the
// termination signals wait (BlockTermination) and are delivered afterwards.
//
// One guard at a time per process (signal handlers are process-wide).

#include "platform/linux/linux_port.h"

namespace bbflash::linuxport {

class SignalGuard {
 public:
  explicit SignalGuard(LinuxPort& port);
  ~SignalGuard();
  SignalGuard(const SignalGuard&) = delete;
  SignalGuard& operator=(const SignalGuard&) = delete;

  void BlockTermination();
  // Signals that came meanwhile are delivered now; the caller has restored first.
  void UnblockTermination();
  [[nodiscard]] bool blocking() const { return blocking_; }

 private:
  bool blocking_ = false;
};

}  // namespace bbflash::linuxport
