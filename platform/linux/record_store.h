#pragma once
// The updater's record store on Linux: one file per record, DIR/NAME.rec, in
// the backup directory (it survives a restart). A record is written through a
// temporary name, fsync'ed, renamed into place, then the directory fsync'ed;
// a removal is followed by a directory fsync too, so a power loss never leaves
// a record half written or a removal undone without the store knowing.

#include <string>
#include <vector>

#include "platform/linux/os.h"

namespace bbflash::linuxport {

[[nodiscard]] bool WriteRecordFile(Os& os, const std::string& dir, const std::string& name,
                                   const std::vector<std::uint8_t>& bytes);
[[nodiscard]] bool ReadRecordFile(Os& os, const std::string& dir, const std::string& name,
                                  std::vector<std::uint8_t>& bytes);
[[nodiscard]] bool RemoveRecordFile(Os& os, const std::string& dir, const std::string& name);
[[nodiscard]] std::vector<std::string> RecordFileNames(Os& os, const std::string& dir);

}  // namespace bbflash::linuxport
