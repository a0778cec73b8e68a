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

// The way-back lines after an update that did not succeed; `backup` is the
// adapter's backup (none, or one whose file could not be written: no
// --restore line).
void TellRecovery(const AppOptions& o, linuxport::LinuxPort& port, const TakenBackup* backup, const Tell& tell);

// The same after a --backup whose identification changed a part or that
// failed after it had sent the part a command: every adapter's ROM against
// what was read of it, the --restore commands, the retry. Status 1.
int BackupWayBack(const AppOptions& o, WriteSession& session, linuxport::LinuxPort& port,
                  const std::vector<TakenBackup>& taken, const std::string& why);

// True when the ROM of an adapter whose part could not be identified now
// differs from what its backup read (the identification changed it).
[[nodiscard]] bool AnyChanged(linuxport::LinuxPort& port, const std::vector<TakenBackup>& taken);

}  // namespace bbflash::linuxapp
