#pragma once
// The updater's record store on Linux: one file per record, DIR/NAME.rec, in
// the backup directory (it survives a restart). A record is written through a
// temporary name, fsync'ed, renamed into place, then the directory fsync'ed;
// a removal is followed by a directory fsync too, so a power loss never leaves
// a record half written or a removal undone without the store knowing.
//
// A record can write the video BIOS, so the store takes only what root made
// on this machine: the directory and every record file must be owned by root
// (the user bbflash runs as) and writable by no one else; a file begins with
// a hash of /etc/machine-id and is used only on the machine that wrote it;
// files are opened without following links and without blocking (a FIFO, a
// directory or a device under a record's name is refused) and read up to a
// size cap. A file under a record-like name that cannot be used is reported
// before the run (CheckRecordStore), never used and never replaced.

#include <optional>
#include <string>
#include <vector>

#include "platform/linux/os.h"

namespace bbflash::linuxport {

// This PC's name as records and backups carry it: a hash of /etc/machine-id
// (its first line), 16 lower-case hexadecimal digits.
[[nodiscard]] std::uint64_t MachineHash(Os& os);
[[nodiscard]] std::string MachineName(Os& os);

[[nodiscard]] bool WriteRecordFile(Os& os, const std::string& dir, const std::string& name,
                                   const std::vector<std::uint8_t>& bytes);
[[nodiscard]] bool ReadRecordFile(Os& os, const std::string& dir, const std::string& name,
                                  std::vector<std::uint8_t>& bytes);
[[nodiscard]] bool RemoveRecordFile(Os& os, const std::string& dir, const std::string& name);
// The names of the records that can be used.
[[nodiscard]] std::vector<std::string> RecordFileNames(Os& os, const std::string& dir);

struct RecordStoreCheck {
  std::optional<std::string> refusal;  // one sentence naming the rule the directory breaks
  std::vector<std::string> notes;      // one line per record-named file that will not be used
};
// Run before the updater: the directory's owner and mode, and every file in it
// whose name looks like a record's.
[[nodiscard]] RecordStoreCheck CheckRecordStore(Os& os, const std::string& dir);

}  // namespace bbflash::linuxport
