/*
 * Prints the way back after an update or a backup that did not succeed. TellRecovery and
 * BackupWayBack compare each adapter's ROM with its backup through TellRomNow, then print restore
 * and retry commands that can be pasted into a shell, built with ShellWord and DirArgs. TellRomNow
 * sets up its own quiet RunState with the built-in configuration and tables for each read, so it
 * needs nothing from the caller's run state. AnyChanged makes the same comparison with no output.
 */
#include "bbflash/way_back.h"

#include <algorithm>

#include "config/builtin_config.h"
#include "core/console.h"
#include "core/run_state.h"
#include "platform/linux/sysfs.h"

namespace bbflash::linuxapp {

// A word made only of the listed characters comes back as it is; any other word, the empty one
// included, is wrapped in single quotes, and each quote inside becomes '\'' (close, escaped quote,
// reopen). So "a b" becomes 'a b' and "it's" becomes 'it'\''s'.
std::string ShellWord(const std::string& w) {
  const bool plain = !w.empty() && w.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                                       "0123456789-_./:=+,@%") == std::string::npos;
  if (plain) return w;
  std::string q = "'";
  for (const char c : w) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

namespace {

// The ROM of the backup's adapter against the backup, one line.
void TellRomNow(linuxport::LinuxPort& port, const TakenBackup& backup, const Tell& tell,
                std::size_t* differing = nullptr) {
  const std::string name = linuxport::FunctionName(backup.bn, backup.dn);
  StringConsole quiet;
  RunState rs(port, quiet);
  rs.config_text = config::BuiltinConfigText();
  RomRead now;
  // The tables are loaded into this fresh run state before every read; if that fails, the result
  // is an Open failure, the same as a ROM that could not be opened.
  if (!LoadTables(rs)) {
    now.failure = RomRead::Failure::Open;
    now.detail = "no memory for the tables";
  } else {
    now = ReadAdapterRom(rs, port, backup.bn, backup.dn, backup.asictype);
  }
  const std::vector<std::uint8_t>& was = backup.backup.contents;
  // A ROM that cannot be read back counts every byte of the backup as differing, so AnyChanged
  // takes it as changed.
  if (now.failure != RomRead::Failure::None) {
    if (differing != nullptr) *differing = was.size();
    if (tell) {
      tell("bbflash: the flash ROM of the adapter at " + name + " could not be read back (" + now.Why() +
           "): take it as partly written.");
    }
    return;
  }
  std::size_t differ = 0;
  const std::size_t n = std::min(now.contents.size(), was.size());
  for (std::size_t i = 0; i < n; ++i) differ += now.contents[i] != was[i] ? 1 : 0;
  // Bytes past the shorter of the two count as differing too: 3 mismatches over 65536 shared bytes
  // plus a read 512 bytes shorter gives 515.
  differ += std::max(now.contents.size(), was.size()) - n;
  if (differing != nullptr) *differing = differ;
  // Without a tell (as AnyChanged calls it), only the count is given back.
  if (!tell) return;
  if (differ == 0) {
    tell("bbflash: the flash ROM of the adapter at " + name + " still holds what its backup holds: nothing "
         "on it was changed.");
  } else {
    tell("bbflash: the flash ROM of the adapter at " + name + " now differs from its backup in " +
         std::to_string(differ) + " of " + std::to_string(was.size()) +
         " bytes: the board may not start from it as it is.");
  }
}

// Empty when no backup directory was named; otherwise it starts with a space, so it can be
// appended straight to a command.
std::string DirArgs(const AppOptions& o) {
  return o.backup_dir ? " --backup-dir " + ShellWord(*o.backup_dir) : std::string();
}

}  // namespace

void TellRecovery(const AppOptions& o, linuxport::LinuxPort& port, const TakenBackup* backup, const Tell& tell) {
  tell("bbflash: the update did not succeed. Do not restart or switch off this computer yet: the board's flash "
       "ROM can still be written while it runs.");
  if (backup != nullptr) TellRomNow(port, *backup, tell);
  const std::string dir = DirArgs(o);
  // The same image, and the same leave to write it, as this run had.
  std::string args = o.image ? " --image " + ShellWord(*o.image) : "";
  if (o.image_for_other_device) args += " --image-for-other-device";
  if (o.force) args += " -f";
  // An empty path means the backup file was not written, so no --restore line is offered.
  if (backup != nullptr && !backup->path.empty()) {
    tell("bbflash: to put the backup back:  bbflash --restore " + ShellWord(backup->path) + dir);
  }
  tell("bbflash: to try the update again: bbflash" + dir + args);
  tell("bbflash: restart the computer only once one of them has ended with status 0.");
}

int BackupWayBack(const AppOptions& o, WriteSession& session, linuxport::LinuxPort& port,
                  const std::vector<TakenBackup>& taken, const std::string& why) {
  const Tell& tell = session.tell();
  if (!why.empty()) tell("bbflash: " + why);
  tell("bbflash: the backup did not succeed. Do not restart or switch off this computer yet: identifying a flash "
       "part sends it commands, and what they changed can still be written back while it runs.");
  const std::string dir = DirArgs(o);
  for (const TakenBackup& t : taken) {
    TellRomNow(port, t, tell);
    if (!t.path.empty()) tell("bbflash: to put the backup back:  bbflash --restore " + ShellWord(t.path) + dir);
  }
  tell("bbflash: to try the backup again: bbflash --backup" + dir);
  tell("bbflash: restart the computer only once one of them has ended with status 0.");
  // End puts the configuration back and lets the held signals through before status 1 goes back to
  // the caller.
  return session.End(1);
}

bool AnyChanged(linuxport::LinuxPort& port, const std::vector<TakenBackup>& taken) {
  for (const TakenBackup& t : taken) {
    // Only backups whose board field is unset are compared; the first one that differs ends the
    // search.
    if (t.board) continue;
    std::size_t differing = 0;
    TellRomNow(port, t, Tell{}, &differing);
    if (differing != 0) return true;
  }
  return false;
}

}  // namespace bbflash::linuxapp
