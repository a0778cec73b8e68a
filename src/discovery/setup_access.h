#pragma once
// Opening and closing register and ROM access for one adapter.

#include <cstdint>
#include <exception>

#include "config/asic_entry.h"
#include "core/access_window.h"
#include "core/rom_access.h"
#include "core/run_state.h"
#include "hw/window.h"

namespace bbflash::discovery {

class OpenAccess;

// Opens the access to adapter bn/dn as `entry` describes it. On failure the
// value holds the error with the access left closed, or, for "SetupAccess()
// fail" (no entry, or an access already open), the open access untouched.
[[nodiscard]] OpenAccess SetupAccess(RunState& rs, std::uint8_t bn, std::uint8_t dn, config::AsicEntry* entry);

// The register and ROM access of one adapter, as SetupAccess gives it: either
// the reason it could not be opened, or the open windows with what the flash
// routines take. The access is closed when the value goes, or earlier by
// Close(); a value holding an error closes nothing. At most one access is open
// at any time: the run's AccessWindow records it while it is.
class OpenAccess {
 public:
  OpenAccess(OpenAccess&& other) noexcept
      : rom_(other.rom_), open_(other.open_), error_(other.error_), unwinding_(other.unwinding_) {
    other.open_ = nullptr;
  }
  OpenAccess(const OpenAccess&) = delete;
  OpenAccess& operator=(const OpenAccess&) = delete;
  OpenAccess& operator=(OpenAccess&&) = delete;
  // Closes the access, unless the value goes because the machine stopped the
  // run under it (the simulated PC's power loss or restart unwinds the stack):
  // nothing more is sent to a machine that has gone. The machine may stop
  // during the close itself; that stop goes on up to whoever runs the machine,
  // as it would from a close called by hand.
  ~OpenAccess() noexcept(false) {
    if (std::uncaught_exceptions() == unwinding_) Close();
  }

  // Null when the access was opened; otherwise why not ("Reg mapping error",
  // "Flash not detected", "Rom mapping error" or "SetupAccess() fail").
  [[nodiscard]] const char* error() const { return error_; }
  // True while the access is open (not failed, not closed).
  [[nodiscard]] bool is_open() const { return open_ != nullptr; }

  // What the flash routines take: the run's port, console, heap, tables,
  // recovery log and progress hook, with this access's windows.
  [[nodiscard]] const RomAccess& rom() const { return rom_; }
  [[nodiscard]] hw::Window regs() const { return rom_.regs; }
  [[nodiscard]] hw::Window crom() const { return rom_.crom; }

  // Closes now: the closing half of each init_reg row, the end_reg rows, both
  // windows released and the configuration put back as found. Once closed
  // (or never opened) it does nothing.
  void Close();

 private:
  friend OpenAccess SetupAccess(RunState& rs, std::uint8_t bn, std::uint8_t dn, config::AsicEntry* entry);
  OpenAccess(RomAccess rom, AccessWindow* open, const char* error)
      : rom_(rom), open_(open), error_(error), unwinding_(std::uncaught_exceptions()) {}

  RomAccess rom_;
  AccessWindow* open_;  // the run's record of this access while it is open
  const char* error_;
  int unwinding_;  // exceptions in flight when it was opened
};

// Apply the entry's wr_en / wr_dis rows; return the number applied.
int ApplyWrEnRows(hw::Window regs, const config::AsicEntry& entry);
int ApplyWrDisRows(hw::Window regs, const config::AsicEntry& entry);

}  // namespace bbflash::discovery
