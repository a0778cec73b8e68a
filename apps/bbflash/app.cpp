#include "bbflash/app.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <span>
#include <cerrno>
#include <optional>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "bbflash/before_hardware.h"
#include "bbflash/history.h"
#include "bbflash/list_json.h"
#include "bbflash/listing.h"
#include "bbflash/progress_meter.h"
#include "bbflash/result_document.h"
#include "bbflash/rom_backup.h"
#include "bbflash/run_record.h"
#include "bbflash/setup_registers.h"
#include "bbflash/trace_file.h"
#include "common/trace.h"
#include "config/builtin_config.h"
#include "core/console.h"
#include "core/run_state.h"
#include "flow/main_sequence.h"
#include "flow/real_routines.h"
#include "recovery/replay/replay.h"
#include "discovery/scan.h"
#include "image/option_rom.h"
#include "image/payload.h"
#include "platform/linux/backup.h"
#include "platform/linux/instance_lock.h"
#include "platform/linux/linux_port.h"
#include "platform/linux/preflight.h"
#include "platform/linux/record_store.h"
#include "platform/linux/signal_guard.h"
#include "platform/linux/sysfs.h"
#include "rollback/board_backup.h"
#include "common/sha256.h"

namespace bbflash::linuxapp {
namespace {

// Creates the trace file, once the preflight has passed; a refusal on failure.
using OpenTrace = std::function<std::optional<std::string>()>;

using namespace linuxport;

// Standard output for the updater; a progress line open on the terminal is
// ended first so that the two never share a line.
class UpdaterConsole final : public Console {
 public:
  UpdaterConsole(std::FILE* out, ProgressMeter* meter) : out_(out), meter_(meter) {}
  void Write(std::string_view text) override {
    if (meter_ != nullptr) meter_->EndLine();
    std::fwrite(text.data(), 1, text.size(), out_);
  }
  void Flush() override { std::fflush(out_); }

 private:
  std::FILE* out_;
  ProgressMeter* meter_;
};

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

std::string Stamp(Os& os) {
  const WallTime t = os.LocalTime();
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d%02d%02d-%02d%02d%02d", t.year, t.month, t.day, t.hours, t.minutes, t.seconds);
  return buf;
}

// One question before the first write; true when the answer is yes.
bool Confirmed(std::FILE* err, std::FILE* in, const std::vector<std::string>& lines) {
  for (const std::string& l : lines) std::fprintf(err, "%s\n", l.c_str());
  std::fputs("Write it? [y/N] ", err);
  std::fflush(err);
  char answer[32] = {};
  if (std::fgets(answer, sizeof answer, in) == nullptr) return false;
  std::string a(answer);
  while (!a.empty() && (a.back() == '\n' || a.back() == '\r' || a.back() == ' ')) a.pop_back();
  for (char& c : a) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return a == "y" || a == "yes";
}

std::string Hex4(std::uint32_t v) {
  char t[16];
  std::snprintf(t, sizeof t, "0x%04X", v);
  return t;
}

// The BIOS part number an image or a ROM holds (searched, as the update does,
// over the length its own length byte gives), or "none found".
std::string PartNumberOf(const std::vector<std::uint8_t>& bytes) {
  char text[14] = {};
  const std::uint32_t declared = bytes.size() > 2 ? std::uint32_t{bytes[2]} * 512 : 0;
  const auto n = static_cast<std::uint32_t>(std::min<std::size_t>(bytes.size(), declared));
  return n != 0 && image::FindPartNumber(bytes.data(), n, text) == 0 ? std::string(text) : std::string("none found");
}

// What the update is about to write, and where: the question's lines.
std::vector<std::string> UpdateQuestion(const TakenBackup& t, const UpdateImage& written) {
  const std::span<const std::uint8_t> payload = written.view();
  const std::vector<std::uint8_t> image(payload.begin(), payload.end());
  const std::uint16_t image_id = image::ImageDeviceId(image.data());
  std::vector<std::string> q = {written.file ? "bbflash: about to write the video BIOS in " + *written.file +
                                                   " into this adapter's flash ROM:"
                                             : "bbflash: about to write the video BIOS it carries into this "
                                               "adapter's flash ROM:"};
  q.push_back("  adapter         " + FunctionName(t.bn, t.dn) + " (bus " + Hex4(t.bn).substr(4) + ", device " +
              Hex4(static_cast<std::uint32_t>(t.dn >> 3)).substr(4) + ")");
  char sub[16];
  std::snprintf(sub, sizeof sub, "0x%08X", t.backup.subsystem);
  q.push_back(std::string("  subsystem word  ") + sub);
  q.push_back("  flash part      " + (t.board ? t.board->part + (t.board->serial ? "" : " (" + Hex4(t.board->part_id) + ")")
                                               : std::string("not identified")));
  q.push_back("  BIOS now        " + PartNumberOf(t.backup.contents));
  q.push_back("  BIOS to write   " + PartNumberOf(image));
  q.push_back("  device ID       adapter " + Hex4(t.backup.device_id) + ", image built for " + Hex4(image_id) +
              (t.backup.device_id != image_id ? "  <- they differ: a BIOS for another chip can leave the board "
                                                "without video" : ""));
  if (written.file) q.push_back("  image file      " + *written.file);
  q.push_back("  image SHA-256   " + written.sha256);
  q.push_back("  backup          " + t.path);
  return q;
}

// A logind inhibitor lock from the first write to the end of the run: the
// system neither sleeps nor shuts down meanwhile. Where it cannot be had, one
// line, and the run goes on.
class SleepHold {
 public:
  SleepHold(Os& os, const std::function<void(std::string_view)>& tell, const std::string& what) : os_(os) {
    std::string why;
    fd_ = os.InhibitSleep("bbflash", what, &why);
    if (fd_ < 0) tell("bbflash: sleep and shutdown cannot be held off during the write (" + why + "); going on.");
  }
  ~SleepHold() {
    if (fd_ >= 0) (void)os_.Close(fd_);
  }
  SleepHold(const SleepHold&) = delete;
  SleepHold& operator=(const SleepHold&) = delete;

 private:
  Os& os_;
  int fd_ = -1;
};

// From before the first configuration write to the last restore no kernel
// driver may bind to an adapter: each one's driver_override says "none"
// (RestoreConfig puts back what it said before). A driver that bound since
// the preflight looked is refused as the preflight refuses it.
std::optional<std::string> HoldDriversOff(Os& os, LinuxPort& port) {
  if (auto r = port.HoldDriversOff()) return r;
  for (const AdapterFunction& f : port.adapters()) {
    if (auto r = DrivenAdapter(os, f)) {
      port.RestoreConfig();
      return *r;
    }
  }
  return std::nullopt;
}

// A word as a shell reads it back: quoted when it holds anything but the
// characters of a plain path.
std::string ShellWord(const std::string& w) {
  const bool plain = !w.empty() && w.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                                       "0123456789-_./:=+,@%") == std::string::npos;
  if (plain) return w;
  std::string q = "'";
  for (const char c : w) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// After an update that did not succeed: the PC stays on, the board's state as
// read back now, and the commands that put the backup back or try again.
void TellRecovery(const AppOptions& o, LinuxPort& port, const TakenBackup* backup,
                  const std::function<void(std::string_view)>& tell) {
  tell("bbflash: the update did not succeed. Do not restart or switch off this computer yet: the board's flash "
       "ROM can still be written while it runs.");
  if (backup != nullptr) {
    const std::string name = FunctionName(backup->bn, backup->dn);
    StringConsole quiet;
    RunState rs(port, quiet);
    rs.config_text = config::BuiltinConfigText();
    RomRead now;
    if (!LoadTables(rs)) {
      now.failure = RomRead::Failure::Open;
      now.detail = "no memory for the tables";
    } else {
      now = ReadAdapterRom(rs, port, backup->bn, backup->dn, backup->asictype);
    }
    const std::vector<std::uint8_t>& was = backup->backup.contents;
    if (now.failure != RomRead::Failure::None) {
      tell("bbflash: the flash ROM of the adapter at " + name + " could not be read back (" + now.Why() +
           "): take it as partly written.");
    } else {
      std::size_t differ = 0;
      const std::size_t n = std::min(now.contents.size(), was.size());
      for (std::size_t i = 0; i < n; ++i) differ += now.contents[i] != was[i] ? 1 : 0;
      differ += std::max(now.contents.size(), was.size()) - n;
      if (differ == 0) {
        tell("bbflash: the flash ROM of the adapter at " + name + " still holds what its backup holds: nothing "
             "on it was changed.");
      } else {
        tell("bbflash: the flash ROM of the adapter at " + name + " now differs from its backup in " +
             std::to_string(differ) + " of " + std::to_string(was.size()) +
             " bytes: the board may not start from it as it is.");
      }
    }
  }
  std::string dir;
  if (o.backup_dir) dir = " --backup-dir " + ShellWord(*o.backup_dir);
  // The same image, and the same leave to write it, as this run had.
  std::string args = o.image ? " --image " + ShellWord(*o.image) : "";
  if (o.image_for_other_device) args += " --image-for-other-device";
  if (o.force) args += " -f";
  if (backup != nullptr) {
    tell("bbflash: to put the backup back:  bbflash --restore " + ShellWord(backup->path) + dir);
  }
  tell("bbflash: to try the update again: bbflash" + dir + args);
  tell("bbflash: restart the computer only once one of them has ended with status 0.");
}

int Update(const AppOptions& o, const CheckedInputs& checked, Os& os, LinuxPort& port, std::FILE* out, std::FILE* err,
           std::FILE* in, const std::function<void(std::string_view)>& tell, ProgressMeter*& told_meter,
           const OpenTrace& open_trace, RunRecord& record) {
  const auto refuse = [&](const std::string& sentence) {
    std::fprintf(err, "bbflash: %s\n", sentence.c_str());
    record.reason = sentence;
    return RefusedStatus;
  };
  if (!o.yes && !os.IsTerminal(STDIN_FILENO)) return refuse(NoTerminalRefusal);
  if (auto r = Preflight(os, port, PreflightOptions{o.reboot})) return refuse(*r);
  if (auto r = open_trace()) return refuse(*r);
  for (const std::string& w : PreflightWarnings(os)) tell(w);

  InstanceLock lock(os);
  if (auto r = lock.Take()) return refuse(*r);
  SignalGuard guard(port);
  // From here the adapter may be written (the backups open its ROM, the
  // backup's part identification, the listing's lock probes, the update): every
  // signal waits until it is put back.
  guard.BlockTermination();
  if (const int r = os.MlockAll(); r != 0) {
    tell(std::string("bbflash: memory could not be locked (") + std::strerror(-r) + "); going on without.");
  }

  BackupDir dir;
  if (o.backup_dir) {
    dir.path = *o.backup_dir;
    dir.named = true;
  }
  if (auto r = PrepareBackupDir(os, dir)) return refuse(*r);
  // The updater's recovery records live beside the backups.
  const RecordStoreCheck store = CheckRecordStore(os, dir.path);
  if (store.refusal) return refuse(*store.refusal);
  for (const std::string& note : store.notes) tell(note);
  port.SetRecordDir(dir.path);
  if (std::uint64_t type = 0; dir.named && os.FileSystemType(dir.path, type) == 0 && IsRamBacked(type)) {
    tell("bbflash: " + dir.path + " is held in memory: copy the backup to lasting media before restarting.");
  }
  std::vector<TakenBackup> taken;
  {
    StringConsole quiet;
    RunState scratch(port, quiet);
    scratch.config_text = config::BuiltinConfigText();
    if (!LoadTables(scratch)) return refuse("could not obtain memory for its tables.");
    if (auto r = HoldDriversOff(os, port)) return refuse(*r);
    if (auto r = BackUpAdapterRoms(scratch, port, dir, Stamp(os), tell, &taken)) {
      port.RestoreConfig();
      return refuse(*r);
    }
  }

  if (!taken.empty()) {
    const TakenBackup& t = taken.front();
    if (auto r = OtherDeviceRefusal(checked.image, t.backup.device_id, FunctionName(t.bn, t.dn), o.yes,
                                    o.image_for_other_device)) {
      port.RestoreConfig();
      return refuse(*r);
    }
  }
  if (!o.yes && !taken.empty() && !Confirmed(err, in, UpdateQuestion(taken.front(), checked.image))) {
    port.RestoreConfig();
    return refuse("not confirmed: nothing was written.");
  }

  // The history says the run began before anything is written; its end
  // replaces that line when it ends.
  record = RecordBeforeWriting(taken, checked.image, "update");
  History history(os, dir.path);
  std::optional<std::string> unkept = history.Open();
  if (!unkept) unkept = history.Write(record);
  if (unkept) tell("bbflash: " + *unkept + "; the run goes on without it.");

  const SleepHold hold(os, tell, "writing a video BIOS into a graphics board's flash ROM");
  ProgressMeter meter(os, err, os.IsTerminal(STDERR_FILENO));
  told_meter = &meter;
  UpdaterConsole console(out, &meter);
  RunState rs(port, console);
  rs.payload = checked.image.view();
  rs.config_text = config::BuiltinConfigText();
  rs.forced_record = o.apply_record.value_or("");
  rs.progress = [&meter](ProgressPhase phase, std::uint32_t done, std::uint32_t total) {
    meter.Report(phase, done, total);
  };
  flow::UseRealRoutines(rs);
  // The update's own verdict says whether it succeeded (written, or already
  // programmed); any other end holds the restart that follows it.
  const UpdateFn real_update = rs.update;
  rs.update = [&](RunState& s, const char* adapter, const char* image, const char* reboot, int mode) {
    const int r = real_update(s, adapter, image, reboot, mode);
    const UpdateOutcome said = s.verdict.outcome;
    if (said != UpdateOutcome::Written && said != UpdateOutcome::AlreadyProgrammed) {
      port.HoldRestart();
    } else {
      port.ReleaseRestart();
    }
    return r;
  };
  std::vector<const char*> argv = {"bbflash"};
  if (o.force) argv.push_back("-f");
  argv.push_back(nullptr);

  port.MarkPreflightPassed();
  int status = flow::RunMainSequence(rs, static_cast<int>(argv.size() - 1), argv.data());
  console.Flush();
  meter.Finish();
  ReadBackAfter(port, taken, record);
  if (port.restart_held()) {
    // The adapter 0 of the update is the first adapter the backup found.
    TellRecovery(o, port, taken.empty() ? nullptr : &taken.front(), tell);
    status = 1;
  }
  port.RestoreConfig();
  port.TraceEnd("exit");
  port.RestoreTerminal();
  (void)os.MunlockAll();
  if (port.restart_requested() && !port.restart_held() && !o.reboot) {
    tell("bbflash: the update is over and asks for a restart: restart the computer now "
         "(bbflash --reboot restarts it by itself).");
  }
  told_meter = nullptr;
  record.outcome = OutcomeName(rs.verdict.outcome);
  record.reason = rs.verdict.reason;
  record.first_difference = rs.verdict.first_difference;
  record.exit_status = status;
  if (!unkept) {
    if (auto e = history.Write(record)) tell("bbflash: " + *e + ".");
  }
  guard.UnblockTermination();
  return status;
}

// --backup and --restore: the update's preparations (preflight, one instance,
// the backup of every adapter), then the backup alone, or the restore.
int Rollback(const AppOptions& o, const CheckedInputs& checked, Os& os, LinuxPort& port, std::FILE* err,
             std::FILE* in, const std::function<void(std::string_view)>& tell, const OpenTrace& open_trace) {
  const auto refuse = [&](const std::string& sentence) {
    std::fprintf(err, "bbflash: %s\n", sentence.c_str());
    return RefusedStatus;
  };
  // Read and checked before any hardware was touched (RefusalBeforeHardware).
  const std::optional<rollback::BoardBackup>& backup = checked.restore;
  if (o.restore && !o.yes && !os.IsTerminal(STDIN_FILENO)) return refuse(NoTerminalRefusal);
  if (auto r = Preflight(os, port, PreflightOptions{false})) return refuse(*r);
  if (auto r = open_trace()) return refuse(*r);
  for (const std::string& w : PreflightWarnings(os)) tell(w);
  InstanceLock lock(os);
  if (auto r = lock.Take()) return refuse(*r);
  SignalGuard guard(port);
  BackupDir dir;
  if (o.backup_dir) {
    dir.path = *o.backup_dir;
    dir.named = true;
  }
  if (auto r = PrepareBackupDir(os, dir)) return refuse(*r);
  port.SetRecordDir(dir.path);
  // What every adapter holds now is backed up first, a restore's target included.
  std::vector<TakenBackup> taken;
  StringConsole quiet;
  RunState rs(port, quiet);
  rs.config_text = config::BuiltinConfigText();
  if (!LoadTables(rs)) return refuse("could not obtain memory for its tables.");
  port.MarkPreflightPassed();
  guard.BlockTermination();
  const auto finish = [&](int status) {
    port.RestoreConfig();
    port.TraceEnd("exit");
    guard.UnblockTermination();
    return status;
  };
  if (auto r = HoldDriversOff(os, port)) return finish(refuse(*r));
  if (auto r = BackUpAdapterRoms(rs, port, dir, Stamp(os), tell, &taken)) return finish(refuse(*r));
  // What an interrupted run (an interrupted restore too) left at risk goes
  // back now, as the updater's listing does it; a board identified only after
  // that is identified again.
  {
    StringConsole replayed;
    RunState replay(port, replayed);
    replay.config_text = config::BuiltinConfigText();
    if (LoadTables(replay)) {
      (void)discovery::ScanAdapters(replay);
      recovery::ReplayRecoveryRecords(replay);
      for (std::size_t at = 0; at < replayed.text().size();) {
        const std::size_t nl = replayed.text().find('\n', at);
        tell("bbflash: " + replayed.text().substr(at, nl == std::string::npos ? std::string::npos : nl - at));
        at = nl == std::string::npos ? replayed.text().size() : nl + 1;
      }
      if (!replayed.text().empty()) {
        (void)discovery::ScanAdapters(rs);
        for (TakenBackup& t : taken) {
          for (std::uint16_t i = 0; i < rs.adapters.na && !t.board; ++i) {
            if (rs.adapters.bn[i] != t.bn || rs.adapters.dn[i] != t.dn) continue;
            std::string ignored;
            t.board = rollback::TakeBoardBackup(rs, i, static_cast<std::uint32_t>(t.backup.contents.size()), &ignored);
            if (t.board) t.board->sha256 = common::Sha256Hex(t.board->contents);
          }
        }
      }
    }
  }
  if (!o.restore) {
    if (taken.empty()) return finish(refuse("no adapter of the maker was found: nothing to back up."));
    return finish(0);
  }

  const std::string file = *o.restore;
  const std::string name = FunctionName(backup->bus, backup->devfn);
  const TakenBackup* target = nullptr;
  for (const TakenBackup& t : taken) {
    if (t.bn == backup->bus && t.dn == backup->devfn) target = &t;
  }
  if (target == nullptr) {
    return finish(refuse("the backup " + file + " is of the adapter at " + name +
                         ", and no adapter of the maker there could be backed up: nothing was written."));
  }
  if (!target->board) {
    return finish(refuse("the part of the adapter at " + name + " could not be identified, so the backup " + file +
                         " cannot be checked against it: nothing was written."));
  }
  const std::vector<std::string> diffs = rollback::IdentityDifferences(*backup, *target->board);
  if (!diffs.empty() && !o.other_board) {
    tell("bbflash: the backup " + file + " is not of the board at " + name + ": nothing was written.");
    for (const std::string& d : diffs) tell("bbflash:   " + d);
    tell("bbflash: --other-board writes it all the same (a replacement board of the same kind).");
    return finish(1);
  }
  if (!o.yes &&
      !Confirmed(err, in,
                 {"bbflash: about to write the backup " + file + " back into the whole flash ROM of the adapter at " +
                      name + " (" + target->board->part + "); what it holds now is backed up in " + target->path +
                      "."})) {
    return finish(refuse("not confirmed: nothing was written."));
  }
  const SleepHold hold(os, tell, "writing a backup back into a graphics board's flash ROM");
  std::uint16_t index = 0;
  while (index < rs.adapters.na && (rs.adapters.bn[index] != backup->bus || rs.adapters.dn[index] != backup->devfn)) {
    ++index;
  }
  const rollback::RestoreResult res = rollback::RestoreBoard(rs, index, *backup, *target->board);
  switch (res.status) {
    case rollback::RestoreResult::Status::AlreadyHeld:
      tell("bbflash: the flash ROM of the adapter at " + name + " already holds the backup " + file +
           ": nothing was written.");
      return finish(0);
    case rollback::RestoreResult::Status::Restored:
      tell("bbflash: the backup " + file + " is back in the flash ROM of the adapter at " + name + ": " +
           std::to_string(res.length) + " of " + std::to_string(res.length) + " bytes verified.");
      return finish(0);
    case rollback::RestoreResult::Status::Refused:
      return finish(refuse("the adapter at " + name + " cannot be restored: " + res.why + ". Nothing was written."));
    case rollback::RestoreResult::Status::Failed:
      tell("bbflash: the backup " + file + " could not be written back into the flash ROM of the adapter at " + name +
           (res.why.empty() ? std::string() : " (" + res.why + ")") + ": " + std::to_string(res.differing) + " of " +
           std::to_string(res.length) + " bytes differ. Do not restart the computer: run the restore again.");
      return finish(1);
  }
  return finish(1);
}

}  // namespace

int RunBbflash(const AppOptions& o, Os& os, std::FILE* out, std::FILE* err, std::FILE* in) {
  // A line told while the progress line is open starts on a line of its own.
  ProgressMeter* meter = nullptr;
  const std::function<void(std::string_view)> tell = [err, &meter](std::string_view line) {
    if (meter != nullptr) meter->EndLine();
    std::fprintf(err, "%.*s\n", static_cast<int>(line.size()), line.data());
    std::fflush(err);
  };

  // The trace file is checked before anything runs and created only once the
  // preflight has passed (at once for the listing, which needs none).
  std::unique_ptr<DeferredTrace> trace;
  if (o.trace) {
    if (auto problem = TraceFileProblem(*o.trace)) {
      std::fprintf(err, "bbflash: --trace %s: %s.\n", o.trace->c_str(), problem->c_str());
      return RefusedStatus;
    }
    trace = std::make_unique<DeferredTrace>(*o.trace);
  }
  const OpenTrace open_trace = [&trace]() -> std::optional<std::string> {
    return trace ? trace->Open() : std::nullopt;
  };
  if (o.history) {
    return PrintHistory(os, o.backup_dir.value_or(DefaultBackupDir), o.json, out, err);
  }
  // Nothing below this reads a PCI file before these checks have passed.
  if (auto r = ResultPathProblem(o, os)) {
    std::fprintf(err, "bbflash: %s: nothing was written.\n", r->c_str());
    return RefusedStatus;
  }
  const std::uint64_t start_ns = os.MonotonicNs();
  RunRecord record;
  const auto with_result = [&](int status) {
    if (!o.result) return status;
    record.exit_status = status;
    record.elapsed_ms = (os.MonotonicNs() - start_ns) / 1'000'000;
    if (auto e = WriteResultFile(os, *o.result, record)) {
      tell("bbflash: " + *e + ".");
      if (status == 0) return RefusedStatus;
    }
    return status;
  };
  CheckedInputs checked;
  if (auto r = RefusalBeforeHardware(o, os, checked)) {
    std::fprintf(err, "bbflash: %s\n", r->c_str());
    record.reason = *r;
    return with_result(RefusedStatus);
  }
  record.image_file = checked.image.file;
  record.image_sha256 = checked.image.sha256;

  PortOptions po;
  po.mode = o.list ? Mode::ReadOnly : Mode::Update;
  po.reboot = o.reboot;
  po.trace = trace.get();
  po.tell = tell;
  if (!o.list) po.setup_registers = SetupRegistersOfBuiltinConfig();
  // A trace cut short (a full disk, a short write, a failed close) is no
  // trace: once the port is gone (its last lines traced), the run says so, and
  // a run that went well ends with status 2.
  const int status = [&] {
    LinuxPort port(os, po);
    port.Start();
    if (o.list) {
      if (auto r = open_trace()) {
        std::fprintf(err, "bbflash: %s\n", r->c_str());
        return RefusedStatus;
      }
      StringConsole quiet;
      RunState rs(port, quiet);
      rs.config_text = config::BuiltinConfigText();
      if (!LoadTables(rs)) {
        std::fprintf(err, "bbflash: could not obtain memory for its tables.\n");
        return RefusedStatus;
      }
      const int listed = o.json ? PrintListingJson(rs, port, os, out) : PrintListing(rs, port, os, out);
      std::fflush(out);
      return listed;
    }
    if (o.backup || o.restore) return Rollback(o, checked, os, port, err, in, tell, open_trace);
    return Update(o, checked, os, port, out, err, in, tell, meter, open_trace, record);
  }();
  if (trace) {
    if (auto failed = trace->Close()) {
      tell("bbflash: " + *failed);
      if (status == 0) return with_result(RefusedStatus);
    }
  }
  return with_result(status);
}

}  // namespace bbflash::linuxapp
