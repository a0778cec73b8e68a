#pragma once
// What every run that may send anything to an adapter takes before it does,
// and gives back on every way out: the update, --backup and --restore go
// through this one path alike.
//
//   Begin    the preflight, one instance (the lock held before the trace is
//            opened), every termination signal held, memory locked, the
//            backup directory and its records, what a killed run left on the
//            adapters put back, the tables.
//   BackUp   kernel drivers held off every adapter (what they held written
//            down first), every adapter's ROM read, the question, then each
//            part identified and its backup written.
//   End      the adapters' configuration and driver_override put back (what
//            could not be, said), the trace's last line, the terminal, memory
//            unlocked, then the signals let through (a signal that came
//            meanwhile ends the process here, once everything is put back).

#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bbflash/options.h"
#include "bbflash/rom_backup.h"
#include "core/console.h"
#include "core/run_state.h"
#include "platform/linux/backup.h"
#include "platform/linux/instance_lock.h"
#include "platform/linux/linux_port.h"
#include "platform/linux/os.h"
#include "platform/linux/signal_guard.h"

namespace bbflash::linuxapp {

using Tell = std::function<void(std::string_view)>;
// Creates the trace file; a refusal on failure.
using OpenTrace = std::function<std::optional<std::string>()>;

// The local time as a backup's file names carry it.
[[nodiscard]] std::string Stamp(linuxport::Os& os);

// A logind inhibitor lock from the first write to the end of the run: the
// system neither sleeps nor shuts down meanwhile. Where it cannot be had, one
// line, and the run goes on.
class SleepHold {
 public:
  SleepHold(linuxport::Os& os, const Tell& tell, const std::string& what);
  ~SleepHold();
  SleepHold(const SleepHold&) = delete;
  SleepHold& operator=(const SleepHold&) = delete;

 private:
  linuxport::Os& os_;
  int fd_ = -1;
};

class WriteSession {
 public:
  WriteSession(const AppOptions& o, linuxport::Os& os, linuxport::LinuxPort& port, std::FILE* err, Tell tell);
  ~WriteSession();
  WriteSession(const WriteSession&) = delete;
  WriteSession& operator=(const WriteSession&) = delete;

  // nullopt when the run may go on; else the refusal sentence (nothing was
  // sent to an adapter). `reboot`: the preflight's check of the restart.
  [[nodiscard]] std::optional<std::string> Begin(const OpenTrace& open_trace, bool reboot);
  // Drivers held off and every adapter backed up into `taken` (`ask` asked
  // between the reads and the first command to a part); the refusal
  // sentence when it cannot be (the configuration then put back).
  [[nodiscard]] std::optional<std::string> BackUp(std::vector<TakenBackup>* taken, const BeforeIdentifying& ask = {});
  // True once a command went to a flash part (the backup's identification):
  // from then on a run that does not succeed prints the way back.
  [[nodiscard]] bool touched_parts() const { return touched_parts_; }

  // One line on standard error, "bbflash: SENTENCE"; the refusal status.
  int Refuse(const std::string& sentence);
  // Everything put back (safe more than once), signals still held.
  void PutBack();
  // PutBack, then the signals let through; returns `status`.
  int End(int status);

  [[nodiscard]] const linuxport::BackupDir& dir() const { return dir_; }
  // A run state with the tables loaded (after Begin).
  [[nodiscard]] RunState& scratch() { return scratch_; }
  [[nodiscard]] const Tell& tell() const { return tell_; }

 private:
  const AppOptions& o_;
  linuxport::Os& os_;
  linuxport::LinuxPort& port_;
  std::FILE* err_;
  Tell tell_;
  linuxport::InstanceLock lock_;
  linuxport::SignalGuard guard_;
  linuxport::BackupDir dir_;
  StringConsole quiet_;
  RunState scratch_;
  bool locked_memory_ = false;
  bool touched_parts_ = false;
  bool put_back_ = false;
};

}  // namespace bbflash::linuxapp
