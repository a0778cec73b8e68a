#include "bbflash/app.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bbflash/before_hardware.h"
#include "bbflash/history.h"
#include "bbflash/list_json.h"
#include "bbflash/listing.h"
#include "bbflash/pc_twin.h"
#include "bbflash/progress_meter.h"
#include "bbflash/question.h"
#include "bbflash/restore_run.h"
#include "bbflash/result_document.h"
#include "bbflash/rom_backup.h"
#include "bbflash/run_record.h"
#include "bbflash/setup_registers.h"
#include "bbflash/trace_file.h"
#include "bbflash/way_back.h"
#include "bbflash/write_session.h"
#include "config/builtin_config.h"
#include "core/console.h"
#include "core/run_state.h"
#include "flow/main_sequence.h"
#include "flow/real_routines.h"
#include "image/payload.h"
#include "platform/linux/backup.h"
#include "platform/linux/linux_port.h"
#include "platform/linux/sysfs.h"
#include "record/record.h"

namespace bbflash::linuxapp {
namespace {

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

// The updater's main sequence on adapter 0, after the backups; its status.
// `written`: the image it writes; `verdict`: how it says the update ended.
int RunUpdater(const AppOptions& o, const UpdateImage& written, Os& os, LinuxPort& port, std::FILE* out, std::FILE* err,
               ProgressMeter*& told_meter, Verdict& verdict) {
  ProgressMeter meter(os, err, os.IsTerminal(STDERR_FILENO));
  told_meter = &meter;
  UpdaterConsole console(out, &meter);
  RunState rs(port, console);
  rs.payload = written.view();
  rs.config_text = config::BuiltinConfigText();
  rs.records.forced_record = o.apply_record.value_or("");
  rs.flow.progress = [&meter](ProgressPhase phase, std::uint32_t done, std::uint32_t total) {
    meter.Report(phase, done, total);
  };
  flow::UseRealRoutines(rs);
  // The update's own verdict says whether it succeeded (written, or already
  // programmed); any other end holds the restart that follows it.
  const UpdateFn real_update = rs.flow.update;
  rs.flow.update = [&](RunState& s, const char* adapter, const char* image, const char* reboot, int mode) {
    const int r = real_update(s, adapter, image, reboot, mode);
    const UpdateOutcome said = s.flow.verdict.outcome;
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
  const int status = flow::RunMainSequence(rs, static_cast<int>(argv.size() - 1), argv.data());
  console.Flush();
  meter.Finish();
  told_meter = nullptr;
  verdict = rs.flow.verdict;
  return status;
}

// True when `records` (the store's before this run sent anything to a part)
// hold a recovery record of the adapter's board.
bool RecordLeftFor(const std::vector<std::string>& records, const TakenBackup& t) {
  return std::find(records.begin(), records.end(), RecoveryRecordName(t.bn, t.dn)) != records.end();
}

// A run that sent a command to a part and did not succeed: the way back;
// its status, 1.
int WayBack(const AppOptions& o, WriteSession& session, LinuxPort& port, const std::vector<TakenBackup>& taken,
            const std::string& why) {
  if (!why.empty()) session.tell()("bbflash: " + why);
  // The adapter 0 of the update is the first adapter the backup found.
  TellRecovery(o, port, taken.empty() ? nullptr : &taken.front(), session.tell());
  return 1;
}

// Before any command goes to a part: an image for another chip is refused,
// then the question is asked.
BeforeIdentifying AskBeforeUpdate(const AppOptions& o, const CheckedInputs& checked, Os& os, std::FILE* err,
                                  std::FILE* in, const WriteSession& session) {
  return [&o, &checked, &os, err, in, &session](const std::vector<TakenBackup>& read) -> std::optional<std::string> {
    const TakenBackup& t = read.front();
    if (auto r = OtherDeviceRefusal(checked.image, t.words.device_id, FunctionName(t.bn, t.dn), o.yes,
                                    o.image_for_other_device)) {
      return r;
    }
    if (!o.yes && !Confirmed(os, err, in, UpdateQuestion(t, checked.image, session.dir().path))) {
      return "not confirmed: nothing was written.";
    }
    return std::nullopt;
  };
}

// The run's line in the history: written as begun before anything is
// written, replaced by its end.
class HistoryLine {
 public:
  HistoryLine(Os& os, const std::string& dir, RunRecord& record, const Tell& tell)
      : history_(os, dir), record_(record), tell_(tell) {
    unkept_ = history_.Open();
    if (!unkept_) unkept_ = history_.Write(record_);
    if (unkept_) tell_("bbflash: " + *unkept_ + "; the run goes on without it.");
  }
  // The run's end written with `status`; returns it.
  int End(int status) {
    record_.exit_status = status;
    if (!unkept_) {
      if (auto e = history_.Write(record_)) tell_("bbflash: " + *e + ".");
    }
    return status;
  }

 private:
  History history_;
  RunRecord& record_;
  const Tell& tell_;
  std::optional<std::string> unkept_;
};

// A part that could not be identified is not written; but one a record of an
// earlier run holds (the record then bars the identification) goes on to the
// updater, which puts back what the record holds first. The refusal's reason,
// or nullopt.
std::optional<std::string> UnidentifiedRefusal(const std::vector<TakenBackup>& taken,
                                               const std::vector<std::string>& records_before) {
  if (taken.empty() || taken.front().board || RecordLeftFor(records_before, taken.front())) return std::nullopt;
  return "the part of the adapter at " + FunctionName(taken.front().bn, taken.front().dn) +
         " could not be identified (" + taken.front().unidentified + "), so it is not written.";
}

// The updater run after the backups, its verdict in the record; then the way
// back, or the restart it asks for. The run's status.
int UpdateAfterBackups(const AppOptions& o, const CheckedInputs& checked, Os& os, LinuxPort& port, std::FILE* out,
                       std::FILE* err, const Tell& tell, ProgressMeter*& told_meter, WriteSession& session,
                       const std::vector<TakenBackup>& taken, RunRecord& record) {
  Verdict verdict;
  const int status = RunUpdater(o, checked.image, os, port, out, err, told_meter, verdict);
  ReadBackAfter(port, taken, record);
  record.outcome = OutcomeName(verdict.outcome);
  record.reason = verdict.reason;
  record.first_difference = verdict.first_difference;
  const bool succeeded =
      verdict.outcome == UpdateOutcome::Written || verdict.outcome == UpdateOutcome::AlreadyProgrammed;
  if (!succeeded && (session.touched_parts() || port.restart_held())) return WayBack(o, session, port, taken, "");
  session.PutBack();
  if (port.restart_requested() && !port.restart_held() && !o.reboot) {
    tell("bbflash: the update is over and asks for a restart: restart the computer now "
         "(bbflash --reboot restarts it by itself).");
  }
  return status;
}

int Update(const AppOptions& o, const CheckedInputs& checked, Os& os, LinuxPort& port, std::FILE* out, std::FILE* err,
           std::FILE* in, const Tell& tell, ProgressMeter*& told_meter, const OpenTrace& open_trace,
           RunRecord& record) {
  WriteSession session(o, os, port, err, tell);
  const auto refuse = [&](const std::string& sentence) {
    record.reason = sentence;
    return session.Refuse(sentence);
  };
  if (!o.yes && !os.IsTerminal(STDIN_FILENO)) return refuse(NoTerminalRefusal);
  if (auto r = session.Begin(open_trace, o.reboot)) return session.End(refuse(*r));
  const std::vector<std::string> records_before = port.RecordNames();
  std::vector<TakenBackup> taken;
  if (auto r = session.BackUp(&taken, AskBeforeUpdate(o, checked, os, err, in, session))) {
    record.reason = *r;
    if (!session.touched_parts()) return session.End(session.Refuse(*r));
    record.outcome = "failed";
    return session.End(WayBack(o, session, port, taken, *r));
  }
  record = RecordBeforeWriting(taken, checked.image, "update");
  HistoryLine history(os, session.dir().path, record, tell);
  const SleepHold hold(os, tell, "writing a video BIOS into a graphics board's flash ROM");
  if (auto refusal = UnidentifiedRefusal(taken, records_before)) {
    record.outcome = "refused";
    record.reason = *refusal;
    ReadBackAfter(port, taken, record);
    return session.End(history.End(WayBack(o, session, port, taken, record.reason)));
  }
  return session.End(
      history.End(UpdateAfterBackups(o, checked, os, port, out, err, tell, told_meter, session, taken, record)));
}

// --backup and --restore: the update's preparations (preflight, one instance,
// the backup of every adapter), then the backup alone, or the restore.
int BackupOrRestore(const AppOptions& o, const CheckedInputs& checked, Os& os, LinuxPort& port, std::FILE* err,
             std::FILE* in, const Tell& tell, const OpenTrace& open_trace) {
  WriteSession session(o, os, port, err, tell);
  // Read and checked before any hardware was touched (RefusalBeforeHardware).
  const std::optional<backup::BoardBackup>& backup = checked.restore;
  if (o.restore && !o.yes && !os.IsTerminal(STDIN_FILENO)) return session.Refuse(NoTerminalRefusal);
  if (auto r = session.Begin(open_trace, false)) return session.End(session.Refuse(*r));
  // What every adapter holds now is backed up first, a restore's target
  // included; a restore is asked for before any command goes to a part.
  const BeforeIdentifying ask = [&](const std::vector<TakenBackup>&) -> std::optional<std::string> {
    if (!o.restore || o.yes || Confirmed(os, err, in, RestoreQuestion(*o.restore, *backup, session.dir().path))) {
      return std::nullopt;
    }
    return "not confirmed: nothing was written.";
  };
  std::vector<TakenBackup> taken;
  if (auto r = session.BackUp(&taken, ask)) {
    if (session.touched_parts()) return BackupWayBack(o, session, port, taken, *r);
    return session.End(session.Refuse(*r));
  }
  ReplayLeftRecords(session.scratch(), port, taken, tell);
  if (!o.restore) {
    if (taken.empty()) return session.End(session.Refuse("no adapter of the maker was found: nothing to back up."));
    WritePcTwin(os, session.dir(), Stamp(os), taken, tell);
    if (AnyChanged(port, taken)) return BackupWayBack(o, session, port, taken, "");
    return session.End(0);
  }
  return session.End(RestoreFromBackup(o, session, os, err, *backup, taken));
}

// --list: what a killed run left on the adapters, in one line, then the
// listing; nothing is changed.
int List(const AppOptions& o, Os& os, LinuxPort& port, std::FILE* out, std::FILE* err, const Tell& tell,
         const OpenTrace& open_trace) {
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
  if (auto left = port.DescribeLeftovers(o.backup_dir.value_or(DefaultBackupDir))) tell(*left);
  const int listed = o.json ? PrintListingJson(rs, port, os, out) : PrintListing(rs, port, os, out);
  std::fflush(out);
  return listed;
}

// The trace file, checked before anything runs and created only once the
// preflight has passed (at once for the listing, which needs none); false
// (told) when it cannot be used.
bool PrepareTrace(const AppOptions& o, std::FILE* err, std::unique_ptr<DeferredTrace>& trace) {
  if (!o.trace) return true;
  if (auto problem = TraceFileProblem(*o.trace)) {
    std::fprintf(err, "bbflash: --trace %s: %s.\n", o.trace->c_str(), problem->c_str());
    return false;
  }
  trace = std::make_unique<DeferredTrace>(*o.trace);
  return true;
}

// The run on the hardware: the listing, the backup or restore, or the update.
int RunOnPort(const AppOptions& o, const CheckedInputs& checked, Os& os, std::FILE* out, std::FILE* err,
              std::FILE* in, const Tell& tell, ProgressMeter*& meter, DeferredTrace* trace, RunRecord& record) {
  const OpenTrace open_trace = [trace]() -> std::optional<std::string> {
    return trace != nullptr ? trace->Open() : std::nullopt;
  };
  PortOptions po;
  po.mode = o.list ? Mode::ReadOnly : Mode::Update;
  po.reboot = o.reboot;
  po.trace = trace;
  po.tell = tell;
  if (!o.list) po.setup_registers = SetupRegistersOfBuiltinConfig();
  LinuxPort port(os, po);
  port.Start();
  if (o.list) return List(o, os, port, out, err, tell, open_trace);
  if (o.backup || o.restore) return BackupOrRestore(o, checked, os, port, err, in, tell, open_trace);
  return Update(o, checked, os, port, out, err, in, tell, meter, open_trace, record);
}

// --result FILE written with the run's end; a run that went well ends with
// status 2 when it cannot be.
int WithResult(const AppOptions& o, Os& os, std::uint64_t start_ns, RunRecord& record, const Tell& tell, int status) {
  if (!o.result) return status;
  record.exit_status = status;
  record.elapsed_ms = (os.MonotonicNs() - start_ns) / 1'000'000;
  if (auto e = WriteResultFile(os, *o.result, record)) {
    tell("bbflash: " + *e + ".");
    if (status == 0) return RefusedStatus;
  }
  return status;
}

}  // namespace

int RunBbflash(const AppOptions& o, Os& os, std::FILE* out, std::FILE* err, std::FILE* in) {
  // A line told while the progress line is open starts on a line of its own.
  ProgressMeter* meter = nullptr;
  const Tell tell = [err, &meter](std::string_view line) {
    if (meter != nullptr) meter->EndLine();
    std::fprintf(err, "%.*s\n", static_cast<int>(line.size()), line.data());
    std::fflush(err);
  };
  std::unique_ptr<DeferredTrace> trace;
  if (!PrepareTrace(o, err, trace)) return RefusedStatus;
  if (o.history) return PrintHistory(os, o.backup_dir.value_or(DefaultBackupDir), o.json, out, err);
  // Nothing below this reads a PCI file before these checks have passed.
  if (auto r = ResultPathProblem(o, os)) {
    std::fprintf(err, "bbflash: %s: nothing was written.\n", r->c_str());
    return RefusedStatus;
  }
  const std::uint64_t start_ns = os.MonotonicNs();
  RunRecord record;
  CheckedInputs checked;
  if (auto r = RefusalBeforeHardware(o, os, checked)) {
    std::fprintf(err, "bbflash: %s\n", r->c_str());
    record.reason = *r;
    return WithResult(o, os, start_ns, record, tell, RefusedStatus);
  }
  record.image_file = checked.image.file;
  record.image_sha256 = checked.image.sha256;
  // A trace cut short (a full disk, a short write, a failed close) is no
  // trace: once the port is gone (its last lines traced), the run says so, and
  // a run that went well ends with status 2.
  const int status = RunOnPort(o, checked, os, out, err, in, tell, meter, trace.get(), record);
  if (trace) {
    if (auto failed = trace->Close()) {
      tell("bbflash: " + *failed);
      if (status == 0) return WithResult(o, os, start_ns, record, tell, RefusedStatus);
    }
  }
  return WithResult(o, os, start_ns, record, tell, status);
}

}  // namespace bbflash::linuxapp
