#include "bbflash/write_session.h"

#include <unistd.h>

#include <cstring>

#include "config/builtin_config.h"
#include "platform/linux/preflight.h"
#include "platform/linux/record_store.h"
#include "platform/linux/sysfs.h"

namespace bbflash::linuxapp {

using namespace linuxport;

std::string Stamp(Os& os) {
  const WallTime t = os.LocalTime();
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d%02d%02d-%02d%02d%02d", t.year, t.month, t.day, t.hours, t.minutes, t.seconds);
  return buf;
}

SleepHold::SleepHold(Os& os, const Tell& tell, const std::string& what) : os_(os) {
  std::string why;
  fd_ = os.InhibitSleep("bbflash", what, &why);
  if (fd_ < 0) tell("bbflash: sleep and shutdown cannot be held off during the write (" + why + "); going on.");
}

SleepHold::~SleepHold() {
  if (fd_ >= 0) (void)os_.Close(fd_);
}

WriteSession::WriteSession(const AppOptions& o, Os& os, LinuxPort& port, std::FILE* err, Tell tell)
    : o_(o), os_(os), port_(port), err_(err), tell_(std::move(tell)), lock_(os), guard_(port), scratch_(port, quiet_) {
  scratch_.config_text = config::BuiltinConfigText();
}

WriteSession::~WriteSession() { PutBack(); }

int WriteSession::Refuse(const std::string& sentence) {
  std::fprintf(err_, "bbflash: %s\n", sentence.c_str());
  return 2;
}

std::optional<std::string> WriteSession::Begin(const OpenTrace& open_trace, bool reboot) {
  if (auto r = Preflight(os_, port_, PreflightOptions{reboot})) return r;
  // One instance at a time, and the trace file is touched only by the one that runs.
  if (auto r = lock_.Take()) return r;
  if (auto r = open_trace()) return r;
  for (const std::string& w : PreflightWarnings(os_)) tell_(w);
  // From here the adapter may be written (the backups open its ROM, the
  // backup's part identification, the listing's lock probes, the update, the
  // restore): every signal waits until it is put back.
  guard_.BlockTermination();
  if (const int r = os_.MlockAll(); r != 0) {
    tell_(std::string("bbflash: memory could not be locked (") + std::strerror(-r) + "); going on without.");
  } else {
    locked_memory_ = true;
  }

  if (o_.backup_dir) {
    dir_.path = *o_.backup_dir;
    dir_.named = true;
  }
  if (auto r = PrepareBackupDir(os_, dir_)) return r;
  // The updater's recovery records live beside the backups.
  const RecordStoreCheck store = CheckRecordStore(os_, dir_.path);
  if (store.refusal) return store.refusal;
  for (const std::string& note : store.notes) tell_(note);
  port_.SetRecordDir(dir_.path);
  // What a run killed while it held the adapters left on them goes back first.
  bool whole = true;
  if (auto found = port_.PutBackLeftovers(&whole)) {
    if (!whole) return found;
    tell_("bbflash: " + *found);
  }
  if (std::uint64_t type = 0; dir_.named && os_.FileSystemType(dir_.path, type) == 0 && IsRamBacked(type)) {
    tell_("bbflash: " + dir_.path + " is held in memory: copy the backup to lasting media before restarting.");
  }
  if (!LoadTables(scratch_)) return "could not obtain memory for its tables.";
  port_.MarkPreflightPassed();
  return std::nullopt;
}

std::optional<std::string> WriteSession::BackUp(std::vector<TakenBackup>* taken, const BeforeIdentifying& ask) {
  // From before the first configuration write to the last restore no kernel
  // driver may bind to an adapter: each one's driver_override says "none"
  // (RestoreConfig puts back what it said before). A driver that bound since
  // the preflight looked is refused as the preflight refuses it.
  if (auto r = port_.HoldDriversOff()) return r;
  for (const AdapterFunction& f : port_.adapters()) {
    if (auto r = DrivenAdapter(os_, f)) {
      port_.RestoreConfig();
      return r;
    }
  }
  if (auto r = BackUpAdapterRoms(scratch_, port_, dir_, Stamp(os_), tell_, taken, ask, &touched_parts_)) {
    port_.RestoreConfig();
    return r;
  }
  return std::nullopt;
}

void WriteSession::PutBack() {
  if (put_back_) return;
  put_back_ = true;
  RestoreReport lost;
  port_.RestoreConfig(nullptr, nullptr, &lost);
  if (!lost.empty()) {
    tell_(std::string("bbflash: could not put back ") + lost.text() +
          ": the next bbflash run puts it back first, or says what it finds.");
  }
  (void)port_.ForgetHeldConfig();
  port_.TraceEnd("exit");
  port_.RestoreTerminal();
  if (locked_memory_) (void)os_.MunlockAll();
}

int WriteSession::End(int status) {
  PutBack();
  guard_.UnblockTermination();
  return status;
}

}  // namespace bbflash::linuxapp
