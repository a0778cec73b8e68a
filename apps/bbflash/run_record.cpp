/*
 * Fills a RunRecord at two points. Before the first write it is built from the backups, with the
 * outcome "interrupted" so that a record read mid-run says so. After the run, each ROM is read
 * again with a quiet RunState on the built-in configuration. taken and run.adapters are matched by
 * index, so ReadBackAfter relies on RecordBeforeWriting having added one adapter per backup in the
 * same order.
 */
#include "bbflash/run_record.h"

#include <algorithm>

#include "common/sha256.h"
#include "config/builtin_config.h"
#include "core/console.h"
#include "core/run_state.h"
#include "image/option_rom.h"
#include "platform/linux/sysfs.h"

namespace bbflash::linuxapp {

std::optional<std::string> BiosPartNumber(const std::vector<std::uint8_t>& bytes) {
  char text[14] = {};
  // Byte 2 is the ROM's length in 512-byte units. For example, 0x40 declares 32768 bytes. The
  // search covers only the smaller of that and the bytes present, and a vector of two bytes or
  // fewer gives 0 and so none.
  const std::uint32_t declared = bytes.size() > 2 ? std::uint32_t{bytes[2]} * 512 : 0;
  const auto n = static_cast<std::uint32_t>(std::min<std::size_t>(bytes.size(), declared));
  // A non-zero return from FindPartNumber means no part number was found.
  if (n == 0 || image::FindPartNumber(bytes.data(), n, text) != 0) return std::nullopt;
  return std::string(text);
}

RunRecord RecordBeforeWriting(const std::vector<TakenBackup>& taken, const UpdateImage& image,
                              const std::string& kind) {
  RunRecord r;
  r.kind = kind;
  r.outcome = "interrupted";
  r.reason = "the run had not ended when this was written";
  r.image_file = image.file;
  r.image_sha256 = image.sha256;
  for (const TakenBackup& t : taken) {
    AdapterRun a;
    a.slot = linuxport::FunctionName(t.bn, t.dn);
    a.bus = t.bn;
    a.devfn = t.dn;
    a.vendor_id = t.words.vendor_id;
    a.device_id = t.words.device_id;
    a.subsystem = t.words.subsystem;
    if (t.board) a.part = t.board->part;
    a.bios_before = BiosPartNumber(t.backup.contents);
    a.sha256_before = common::Sha256Hex(t.backup.contents);
    a.backup = t.path;
    r.adapters.push_back(std::move(a));
  }
  return r;
}

void ReadBackAfter(linuxport::LinuxPort& port, const std::vector<TakenBackup>& taken, RunRecord& run) {
  StringConsole quiet;
  // Console text from this second RunState is discarded; only the SHA-256 and the part number
  // reach the record.
  RunState rs(port, quiet);
  rs.config_text = config::BuiltinConfigText();
  // Without tables no ROM is read, and every sha256_after and bios_after stays null.
  if (!LoadTables(rs)) return;
  // The bound on both sizes keeps the index-paired access in range if the two lists differ in
  // length.
  for (std::size_t i = 0; i < taken.size() && i < run.adapters.size(); ++i) {
    const TakenBackup& t = taken[i];
    const RomRead now = ReadAdapterRom(rs, port, t.bn, t.dn, t.asictype);
    if (now.failure != RomRead::Failure::None) continue;  // unknown: null in the result
    run.adapters[i].sha256_after = common::Sha256Hex(now.contents);
    run.adapters[i].bios_after = BiosPartNumber(now.contents);
  }
}

const char* OutcomeName(UpdateOutcome outcome) {
  switch (outcome) {
    case UpdateOutcome::Written: return "written";
    case UpdateOutcome::AlreadyProgrammed: return "already-programmed";
    case UpdateOutcome::Failed: return "failed";
    case UpdateOutcome::Refused: return "refused";
    case UpdateOutcome::NotFound: return "not-found";
    // None, and any value outside the switch, are reported as "refused".
    case UpdateOutcome::None: return "refused";
  }
  return "refused";
}

}  // namespace bbflash::linuxapp
