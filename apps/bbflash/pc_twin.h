#pragma once
// The PC's twin: one machine file holding every adapter a backup found, so
// that bbflash-sim --machine FILE rehearses the update on the whole PC (the
// listing of every adapter included), with the restart of the run it mirrors.

#include <string>
#include <vector>

#include "bbflash/rom_backup.h"
#include "bbflash/write_session.h"
#include "platform/linux/backup.h"

namespace bbflash::linuxapp {

// Writes bbflash-pc-STAMP.toml beside the backups (never replacing a file)
// when every backed-up adapter has a twin; one line either way.
void WritePcTwin(linuxport::Os& os, const linuxport::BackupDir& dir, const std::string& stamp,
                 const std::vector<TakenBackup>& taken, const Tell& tell);

}  // namespace bbflash::linuxapp
