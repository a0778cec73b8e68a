#pragma once
// What one run of bbflash that may change a part did, as data: the --result
// document and the line of history.jsonl are both written from it, never
// from the console text.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace bbflash::linuxapp {

// One adapter of the run.
struct AdapterRun {
  std::string slot;  // "0000:01:00.0"
  std::uint8_t bus = 0;
  std::uint8_t devfn = 0;
  std::uint16_t vendor_id = 0;
  std::uint16_t device_id = 0;
  std::uint32_t subsystem = 0;
  std::optional<std::string> part;         // the flash part, as identified for the backup
  std::optional<std::string> bios_before;  // the BIOS part number the ROM held ("907-...")
  std::optional<std::string> bios_after;
  std::optional<std::string> sha256_before;  // of the whole ROM as its backup holds it
  std::optional<std::string> sha256_after;   // read back at the end of the run
  std::optional<std::string> backup;         // the backup's .rom file
};

struct RunRecord {
  std::string kind = "update";  // "update" or "restore"
  // "written", "already-programmed", "failed", "refused", "not-found",
  // "interrupted" (the names bbflash-sim's --result uses).
  std::string outcome = "refused";
  std::string reason;
  std::optional<std::uint32_t> first_difference;
  std::optional<int> exit_status;  // none while the run is still going
  std::optional<std::string> image_file;  // --image FILE (none: the carried image)
  std::string image_sha256;
  std::uint64_t elapsed_ms = 0;
  std::vector<AdapterRun> adapters;
};

}  // namespace bbflash::linuxapp

// Filling it (run_record.cpp).
#include "bbflash/image_file.h"
#include "bbflash/rom_backup.h"
#include "core/verdict.h"

namespace bbflash::linuxapp {

// The BIOS part number an image or a ROM holds (searched, as the update does,
// over the length its own length byte gives); none when it holds none.
[[nodiscard]] std::optional<std::string> BiosPartNumber(const std::vector<std::uint8_t>& bytes);

// The run as its backups show it before the first write: every adapter backed
// up, with its contents' part number and SHA-256; the outcome "interrupted"
// until the run ends.
[[nodiscard]] RunRecord RecordBeforeWriting(const std::vector<TakenBackup>& taken, const UpdateImage& image,
                                            const std::string& kind);

// Each adapter's ROM read back now (the port still open), as its SHA-256 and
// part number after the run.
void ReadBackAfter(linuxport::LinuxPort& port, const std::vector<TakenBackup>& taken, RunRecord& run);

// The updater's verdict as the outcome names of the result.
[[nodiscard]] const char* OutcomeName(UpdateOutcome outcome);

}  // namespace bbflash::linuxapp
