/*
 * Runs every check that needs no adapter, before any hardware access. ResultPathProblem vets the
 * --result destination. RefusalBeforeHardware reads the backup to restore, or loads and vets the
 * update image, and then requires a terminal or --yes, and root. Each check returns the first
 * refusal sentence it meets, or nothing, and what it reads goes into CheckedInputs for the run.
 * UnknownChip builds a port that is never started and a silent console only to load the built-in
 * tables and match the image's device ID against them.
 */
#include "bbflash/before_hardware.h"

#include <unistd.h>

#include <cstdio>

#include "bbflash/question.h"
#include "bbflash/restore_run.h"
#include "bbflash/rom_backup.h"
#include "common/sha256.h"
#include "config/builtin_config.h"
#include "core/console.h"
#include "core/run_state.h"
#include "platform/linux/backup.h"
#include "platform/linux/linux_port.h"

namespace bbflash::linuxapp {
namespace {

}  // namespace

std::optional<std::string> ResultPathProblem(const AppOptions& o, linuxport::Os& os) {
  if (!o.result) return std::nullopt;
  const std::string& path = *o.result;
  // An empty name, or one ending in '/', cannot name a file: "out/" is refused here before the
  // file system is touched.
  if (path.empty() || path.back() == '/') return "--result " + path + " names no file";
  // Putting the result over the trace, the image or the backup would overwrite a file of the same
  // run. Only exact string equality is compared.
  for (const auto& other : {o.trace, o.image, o.restore}) {
    if (other && *other == path) return "--result " + path + " is a file the run already reads or writes";
  }
  linuxport::FileStatus st;
  // The POSIX file-type bits are masked and compared with the directory type.
  if (os.Stat(path, st, false) == 0 && (st.mode & 0170000) == 0040000) return "--result " + path + " is a directory";
  const std::size_t slash = path.find_last_of('/');
  // The parent directory: "r.json" gives ".", "/r.json" gives "/" and "a/b/r.json" gives "a/b".
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  if (os.Stat(dir, st, true) != 0 || (st.mode & 0170000) != 0040000) {
    return "--result " + path + ": the directory " + dir + " is not there";
  }
  return std::nullopt;
}

namespace {

// An image built for no chip the built-in configuration names: no adapter
// this program finds could take it. Read from the tables alone (a port that
// was never started reaches nothing).
std::optional<std::string> UnknownChip(linuxport::Os& os, const UpdateImage& image) {
  linuxport::LinuxPort idle(os, linuxport::PortOptions{});
  StringConsole quiet;
  RunState rs(idle, quiet);
  rs.config_text = config::BuiltinConfigText();
  if (!LoadTables(rs)) return std::string("could not obtain memory for its tables.");
  const std::uint16_t id = image.facts.device_id;
  for (std::uint16_t i = 0; i < rs.cfg.nasic; ++i) {
    // A chip matches when the image's device ID, masked by the entry's id_mask, equals the entry's
    // id. The first match accepts the image.
    if ((id & rs.cfg.asic[i].id_mask) == rs.cfg.asic[i].id) return std::nullopt;
  }
  char hex[8];
  // This gives four upper-case hex digits after "0x", for example 0x1A2B. Eight bytes hold those
  // six characters and the terminator.
  std::snprintf(hex, sizeof hex, "0x%04X", id);
  return image.Named() + " is built for device ID " + hex +
         ", a chip none of the maker's adapters that bbflash knows has: nothing was written.";
}

}  // namespace

std::optional<std::string> RefusalBeforeHardware(const AppOptions& o, linuxport::Os& os, CheckedInputs& in) {
  // Listing and history need none of these checks.
  if (o.list || o.history) return std::nullopt;
  if (o.restore) {
    std::string why;
    in.restore = ReadBackupFile(os, *o.restore, &why);
    if (!in.restore) return "the backup " + *o.restore + " cannot be used: " + why + ". Nothing was written.";
  }
  // A backup-only run writes nothing, and a restore writes the backup's own bytes, so only an
  // update loads and vets an image.
  if (!o.backup && !o.restore) {
    if (auto r = LoadUpdateImage(os, o.image, in.image)) return r;
    if (auto r = UnknownChip(os, in.image)) return r;
  }
  // Without --yes the question must be asked on a terminal. A backup-only run asks nothing, so it
  // is exempt.
  if (!o.backup && !o.yes && !os.IsTerminal(STDIN_FILENO)) return std::string(NoTerminalRefusal);
  if (os.EffectiveUid() != 0) {
    return std::string("must run as root to reach the adapter: start it with sudo or from a root shell.");
  }
  return std::nullopt;
}

}  // namespace bbflash::linuxapp
