#pragma once
// The way back after an update that did not succeed: the PC stays on, the
// board's flash ROM as read back now against its backup, and the exact
// commands that put the backup back or try again.

#include <string>

#include "bbflash/options.h"
#include "bbflash/rom_backup.h"
#include "bbflash/write_session.h"
#include "platform/linux/linux_port.h"

namespace bbflash::linuxapp {

// A word as a shell reads it back: quoted when it holds anything but the
// characters of a plain path.
[[nodiscard]] std::string ShellWord(const std::string& w);

// The way-back lines; `backup` is the adapter's backup (none: no --restore line).
void TellRecovery(const AppOptions& o, linuxport::LinuxPort& port, const TakenBackup* backup, const Tell& tell);

}  // namespace bbflash::linuxapp
