#include "bbflash/app.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "bbflash/listing.h"
#include "bbflash/progress_meter.h"
#include "bbflash/rom_backup.h"
#include "common/trace.h"
#include "config/builtin_config.h"
#include "core/console.h"
#include "core/run_state.h"
#include "flow/main_sequence.h"
#include "flow/real_routines.h"
#include "image/payload.h"
#include "platform/linux/backup.h"
#include "platform/linux/instance_lock.h"
#include "platform/linux/linux_port.h"
#include "platform/linux/preflight.h"
#include "platform/linux/signal_guard.h"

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

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

std::string Stamp(Os& os) {
  const WallTime t = os.LocalTime();
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d%02d%02d-%02d%02d%02d", t.year, t.month, t.day, t.hours, t.minutes, t.seconds);
  return buf;
}

int Update(const AppOptions& o, Os& os, LinuxPort& port, std::FILE* out, std::FILE* err,
           const std::function<void(std::string_view)>& tell, ProgressMeter*& told_meter) {
  const auto refuse = [&](const std::string& sentence) {
    std::fprintf(err, "bbflash: %s\n", sentence.c_str());
    return RefusedStatus;
  };
  if (auto r = Preflight(os, port, PreflightOptions{o.reboot})) return refuse(*r);
  for (const std::string& w : PreflightWarnings(os)) tell(w);

  InstanceLock lock(os);
  if (auto r = lock.Take()) return refuse(*r);
  SignalGuard guard(port);
  if (const int r = os.MlockAll(); r != 0) {
    tell(std::string("bbflash: memory could not be locked (") + std::strerror(-r) + "); going on without.");
  }

  BackupDir dir;
  if (o.backup_dir) {
    dir.path = *o.backup_dir;
    dir.named = true;
  }
  if (auto r = PrepareBackupDir(os, dir)) return refuse(*r);
  port.SetRecordDir(dir.path);  // the updater's recovery records live beside the backups
  if (std::uint64_t type = 0; dir.named && os.FileSystemType(dir.path, type) == 0 && IsRamBacked(type)) {
    tell("bbflash: " + dir.path + " is held in memory: copy the backup to lasting media before restarting.");
  }
  {
    StringConsole quiet;
    RunState scratch(port, quiet);
    scratch.config_text = config::BuiltinConfigText();
    if (!LoadTables(scratch)) return refuse("could not obtain memory for its tables.");
    if (auto r = BackUpAdapterRoms(scratch, port, dir, Stamp(os), tell)) {
      port.RestoreConfig();
      return refuse(*r);
    }
  }

  ProgressMeter meter(os, err, os.IsTerminal(STDERR_FILENO));
  told_meter = &meter;
  UpdaterConsole console(out, &meter);
  RunState rs(port, console);
  rs.payload = image::PayloadImage();
  rs.config_text = config::BuiltinConfigText();
  rs.progress = [&meter](ProgressPhase phase, std::uint32_t done, std::uint32_t total) {
    meter.Report(phase, done, total);
  };
  flow::UseRealRoutines(rs);
  std::vector<const char*> argv = {"bbflash"};
  if (o.force) argv.push_back("-f");
  argv.push_back(nullptr);

  port.MarkPreflightPassed();
  // From here the flash may be written (the listing's lock probes, the update):
  // termination signals wait until the adapter is put back.
  guard.BlockTermination();
  const int status = flow::RunMainSequence(rs, static_cast<int>(argv.size() - 1), argv.data());
  console.Flush();
  meter.Finish();
  port.RestoreConfig();
  port.TraceEnd("exit");
  port.RestoreTerminal();
  (void)os.MunlockAll();
  if (port.restart_requested() && !o.reboot) {
    tell("bbflash: the update is over and asks for a restart: restart the computer now "
         "(bbflash --reboot restarts it by itself).");
  }
  told_meter = nullptr;
  guard.UnblockTermination();
  return status;
}

}  // namespace

int RunBbflash(const AppOptions& o, Os& os, std::FILE* out, std::FILE* err) {
  // A line told while the progress line is open starts on a line of its own.
  ProgressMeter* meter = nullptr;
  const std::function<void(std::string_view)> tell = [err, &meter](std::string_view line) {
    if (meter != nullptr) meter->EndLine();
    std::fprintf(err, "%.*s\n", static_cast<int>(line.size()), line.data());
    std::fflush(err);
  };

  std::unique_ptr<std::FILE, FileCloser> trace_file;
  std::unique_ptr<common::FileTrace> trace;
  if (o.trace) {
    trace_file.reset(std::fopen(o.trace->c_str(), "we"));
    if (!trace_file) {
      std::fprintf(err, "bbflash: the trace file %s cannot be written (%s).\n", o.trace->c_str(), std::strerror(errno));
      return RefusedStatus;
    }
    trace = std::make_unique<common::FileTrace>(trace_file.get());
  }

  PortOptions po;
  po.mode = o.list ? Mode::ReadOnly : Mode::Update;
  po.reboot = o.reboot;
  po.trace = trace.get();
  po.tell = tell;
  LinuxPort port(os, po);
  port.Start();

  if (o.list) {
    StringConsole quiet;
    RunState rs(port, quiet);
    rs.config_text = config::BuiltinConfigText();
    if (!LoadTables(rs)) {
      std::fprintf(err, "bbflash: could not obtain memory for its tables.\n");
      return RefusedStatus;
    }
    const int status = PrintListing(rs, port, os, out);
    std::fflush(out);
    return status;
  }
  return Update(o, os, port, out, err, tell, meter);
}

}  // namespace bbflash::linuxapp
