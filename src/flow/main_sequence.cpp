#include "flow/main_sequence.h"

#include <cstdint>
#include <cstring>
#include <string>

#include "config/config_tables.h"
#include "config/device_ids.h"
#include "core/load_config.h"
#include "hw/pci_config.h"
#include "record/open_close.h"

namespace bbflash::flow {
namespace {

// Subsystem words (subsystem ID << 16 | subsystem vendor) of the OEM's boards.
constexpr std::uint32_t AcceptedSubsystemWords[] = {
    (std::uint32_t{0x0001} << 16) | BoardVendorId,
    (std::uint32_t{0x0000} << 16) | BoardVendorId,
};
constexpr std::uint16_t ReportNotNeeded = 9;
constexpr int UpdateFailed = 1;
constexpr int UpdateRetry = 3;
constexpr int MaxUpdateCalls = 5;

bool IsAccepted(std::uint32_t word) {
  for (const std::uint32_t ok : AcceptedSubsystemWords) {
    if (word == ok) return true;
  }
  return false;
}

std::uint32_t ReadSubsystemWord(RunState& rs) {
  return rs.hw.PciReadDword(static_cast<std::uint8_t>(rs.discovery.adapters.last_bn),
                            static_cast<std::uint8_t>(rs.discovery.adapters.last_dn), hw::pci::Subsystem);
}

void PrintNotNeeded(RunState& rs) {
  constexpr const char* NotNeeded = "Your graphic board does not need to be reflashed by this utility.";
  rs.out.Print("\n%s\n", NotNeeded);
  rs.flow.verdict.Note(UpdateOutcome::Refused, NotNeeded);
  rs.out.Print("You can now restart your computer.\n");
}

// A record this run leaves for the next one is said; a step that did not
// start for want of its record ends the run, with the line that says why.
bool EndedByRecoveryStore(RunState& rs) {
  if (const char* left = recovery::RecoveryLeftByRun(rs.Log())) rs.out.Print("Error: %s\n", left);
  if (const char* why = recovery::RecoveryRefusal(rs.Log())) {
    rs.out.Print("Error: %s\n", why);
    // Before any update the refusal is the run's verdict; after one, the
    // update has said its own.
    if (rs.flow.verdict.outcome == UpdateOutcome::None) {
      rs.flow.verdict.Note(UpdateOutcome::Refused, std::string("Error: ") + why);
    }
    return true;
  }
  return false;
}

}  // namespace

int RunMainSequence(RunState& rs, int argc, const char* const* argv) {
  // The report and the update are wired in by the entry point (UseRealRoutines)
  // or by a test; without them there is nothing to run.
  rs.flow.verdict = {};
  if (!rs.flow.report || !rs.flow.update) return 1;

  // step 1-2: privilege
  rs.out.Print("\n");
  if (rs.hw.PrivilegeLevel() != 0) {
    rs.flow.verdict.Say(rs.out, UpdateOutcome::Refused, "Please reboot to DOS and run again.");
    return 1;
  }

  // step 3-4: the tables, and the configuration read into them
  if (!LoadConfigTables(rs)) {
    rs.flow.verdict.Say(rs.out, UpdateOutcome::Refused, "Memory allocation error");
    return 1;
  }

  // step 5-6: banner and report
  rs.out.Print("\n----- Brindell Bios Flash for Starvane -----\n");
  rs.out.Print("This bios update correct the reboot problem under Windows 2000 and Windows XP.\n");
  const std::uint16_t found = rs.flow.report(rs);
  if (EndedByRecoveryStore(rs)) return 1;

  // step 7-8: the subsystem word of the adapter the scan recorded last
  rs.out.Print("adapt : 0x%x \n", ReadSubsystemWord(rs));

  // step 9
  if (found == ReportNotNeeded) {
    PrintNotNeeded(rs);
    return 1;
  }

  // step 10: ownership, unless the first argument is exactly "-f"
  const bool force = argc > 1 && argv[1] != nullptr && std::strcmp(argv[1], "-f") == 0;
  if (!force && !IsAccepted(ReadSubsystemWord(rs))) {
    PrintNotNeeded(rs);
    return 1;
  }

  // step 11
  if (rs.cfg.nasic == 0) {
    rs.flow.verdict.Say(rs.out, UpdateOutcome::Refused, "No ASIC is defined in mirelond.cfg");
    return 1;
  }
  if (rs.cfg.nrom == 0) {
    rs.flow.verdict.Say(rs.out, UpdateOutcome::Refused, "No ROM is defined in mirelond.cfg");
    return 1;
  }

  // step 12: the update, again while access could not be opened
  int result = UpdateRetry;
  for (int call = 1; call <= MaxUpdateCalls && result == UpdateRetry; ++call) {
    result = rs.flow.update(rs, "0", "0", "r", 0);
    if (EndedByRecoveryStore(rs)) return 1;
  }

  // step 13-14: a failed update (1, or still 3 after the last call) is not
  // reported as done, and the run's status says so when the restart returns.
  const bool failed = result == UpdateFailed || result == UpdateRetry;
  if (failed) {
    rs.out.Print("\nThe graphic adapter bios was not updated.\n");
  } else {
    rs.out.Print("\nThe graphic adapter bios is now up-to-date.\n");
  }
  rs.out.Print("Remove any disk from the floppy drive and press a key to reboot your PC.\n");
  while (!rs.hw.KeyWaiting()) {
  }
  rs.hw.Restart();
  return failed ? 1 : 0;
}

}  // namespace bbflash::flow
