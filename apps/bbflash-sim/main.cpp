// bbflash-sim: runs the updater on a simulated PC (see HelpText in options.cpp
// and the bbflash-sim(1) manual page).
//
// Standard output carries exactly what the updater prints; one line on
// standard error says how the run ended. Every path is checked before the run
// starts; the state and the result are written however the run ends, a signal
// or a closed standard output included.

#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <ctime>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "bbflash-sim/catalogue_main.h"
#include "bbflash-sim/causes.h"
#include "bbflash-sim/default_machine.h"
#include "bbflash-sim/expectations.h"
#include "bbflash-sim/image_file.h"
#include "bbflash-sim/options.h"
#include "bbflash-sim/output_file.h"
#include "bbflash-sim/backup_run.h"
#include "bbflash-sim/runner.h"
#include "bbflash-sim/state_dir.h"
#include "bbflash-sim/sweep_command.h"
#include "common/std_descriptors.h"
#include "core/console.h"
#include "image/payload.h"
#include "image_check/image_check.h"
#include "sim/display_adapter.h"
#include "sim/file_read.h"
#include "sim/machine.h"
#include "sim/machine_file.h"
#include "common/sha256.h"
#include "common/trace.h"

namespace {

using namespace bbflash;

// Set by the signal handler to the signal's number; the run stops at the
// updater's next call to the machine.
volatile std::sig_atomic_t stop_signal = 0;

extern "C" void OnStopSignal(int signo) { stop_signal = signo; }

void InstallSignalHandlers() {
  struct sigaction sa {};
  sa.sa_handler = OnStopSignal;
  sigemptyset(&sa.sa_mask);
  for (const int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaction(s, &sa, nullptr);
  // A reader that goes away (bbflash-sim | head -1) must not kill the run
  // before the state and the result are written: writes to it just fail.
  std::signal(SIGPIPE, SIG_IGN);
}

int UsageError(const std::string& what) {
  std::fprintf(stderr, "bbflash-sim: %s\n%s", what.c_str(), simrun::UsageLine());
  return simrun::UsageStatus;
}

int InputError(const std::string& what) {
  std::fprintf(stderr, "bbflash-sim: %s\n", what.c_str());
  return simrun::UsageStatus;
}

// A key pressed on the terminal serves as the machine's keyboard: stdin in
// non-canonical mode without echo (signals still come from Ctrl-C), checked
// without blocking; restored (and the key discarded) at the end.
class TerminalKeys {
 public:
  TerminalKeys() {
    if (isatty(STDIN_FILENO) == 0 || tcgetattr(STDIN_FILENO, &saved_) != 0) return;
    termios raw = saved_;
    raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
    raw.c_cc[VMIN] = 0;
    raw.c_cc[VTIME] = 0;
    active_ = tcsetattr(STDIN_FILENO, TCSANOW, &raw) == 0;
  }
  ~TerminalKeys() {
    if (!active_) return;
    tcflush(STDIN_FILENO, TCIFLUSH);
    tcsetattr(STDIN_FILENO, TCSANOW, &saved_);
  }
  TerminalKeys(const TerminalKeys&) = delete;
  TerminalKeys& operator=(const TerminalKeys&) = delete;

  [[nodiscard]] bool active() const { return active_; }
  // Each poll waits up to 10 us of real time, what one keyboard status call
  // costs in virtual time: the prompt then lasts at least as long on the wall
  // clock as the machine's limit allows in virtual time, instead of ending
  // as soon as the simulation has raced through it.
  [[nodiscard]] static bool KeyWaiting() {
    pollfd p{STDIN_FILENO, POLLIN, 0};
    const timespec wait{0, 10'000};
    return ppoll(&p, 1, &wait, nullptr) > 0 && (p.revents & POLLIN) != 0;
  }

 private:
  termios saved_{};
  bool active_ = false;
};

// The program's console: standard output, and a `console` line in the trace.
class TracedConsole final : public Console {
 public:
  // `shared`: a trace written to the same stream, emptied first so that the
  // text goes out between two whole trace lines.
  TracedConsole(Console& out, sim::Machine& machine, common::FileTrace* shared)
      : out_(out), machine_(machine), shared_(shared) {}
  void Write(std::string_view text) override {
    if (shared_ != nullptr) shared_->Flush();
    out_.Write(text);
    machine_.TraceConsole(text);
    if (!text.empty()) ends_line_ = text.back() == '\n';
  }
  // Whether the last text written ended its line.
  [[nodiscard]] bool ends_line() const { return ends_line_; }
  void Flush() override { out_.Flush(); }

 private:
  Console& out_;
  sim::Machine& machine_;
  common::FileTrace* shared_;
  bool ends_line_ = true;
};

std::string ImageSummary(std::span<const std::uint8_t> bytes, const image::ImageFacts& f) {
  char id[8];
  std::snprintf(id, sizeof id, "0x%04X", f.device_id);
  return "part number: " + f.part_number.value_or("n/a (no \"907-\" in the product text)") + "\n" +
         "device ID: " + id + "\n" + "declared length: " + std::to_string(f.declared_length) + " bytes\n" +
         "SHA-256: " + common::Sha256Hex(bytes) + "\n";
}

int Version() {
  const std::span<const std::uint8_t> carried = image::PayloadImage();
  const image::ImageFacts f = image::CheckCarriedImage(carried);
  std::printf("bbflash-sim %s\ncarried image:\n%s", BBFLASH_VERSION, ImageSummary(carried, f).c_str());
  return 0;
}

int CheckImageFile(const std::string& path) {
  sim::ReadResult read = sim::ReadRegularFile(path, sim::MaxContentsBytes);
  // A file that cannot be read is an input that cannot be used (2), as for
  // every other option; 1 says that the image was read and is unfit.
  if (read.problem) return InputError(path + ": " + *read.problem);
  const image::ImageFacts f = image::CheckCarriedImage(read.bytes);
  if (f.problem) {
    std::printf("%s: %s; bbflash cannot carry this image\n", path.c_str(), f.problem->c_str());
    return 1;
  }
  std::printf("%s: bbflash can carry this image\n%s", path.c_str(), ImageSummary(read.bytes, f).c_str());
  return 0;
}

// A step that may end the program before the run: the status to exit with,
// or nothing to carry on.
using EarlyExit = std::optional<int>;

// Every output path, before anything runs.
EarlyExit CheckOutputPaths(const simrun::Options& o) {
  for (const auto& [opt, path] : {std::pair{"--result", o.result}, std::pair{"--trace", o.trace}}) {
    if (!path) continue;
    if (const auto problem = simrun::OutputFileProblem(*path)) return InputError(std::string(opt) + " " + *path + ": " + *problem);
  }
  if (o.state) {
    if (const auto problem = simrun::StateDirProblem(*o.state)) return InputError("--state " + *o.state + ": " + *problem);
  }
  return std::nullopt;
}

// What the run reads before it starts: the machine, the image it carries and
// what the run is expected to do.
struct Inputs {
  sim::MachineConfig config;
  std::optional<std::vector<std::uint8_t>> payload_file;
  simrun::Expectations expected;

  [[nodiscard]] std::span<const std::uint8_t> payload() const {
    return payload_file ? std::span<const std::uint8_t>(*payload_file) : image::PayloadImage();
  }
};

EarlyExit ReadInputs(const simrun::Options& o, Inputs& in) {
  try {
    in.config = o.machine ? sim::LoadMachineFile(*o.machine) : simrun::DefaultMachine();
  } catch (const sim::MachineFileError& e) {
    return InputError(e.what());
  }
  if (o.payload) {
    std::vector<std::uint8_t> bytes;
    if (const auto problem = simrun::ReadImageFile(*o.payload, bytes)) return InputError(*problem);
    in.payload_file = std::move(bytes);
  }
  if (o.expect) {
    in.expected = simrun::LoadExpectations(*o.expect);
    if (!in.expected.problems.empty()) {
      for (const std::string& p : in.expected.problems) std::fprintf(stderr, "bbflash-sim: %s\n", p.c_str());
      return simrun::UsageStatus;
    }
  }
  return std::nullopt;
}

// An output never lands on an input, nor among the files of the state.
EarlyExit CheckOutputsApartFromInputs(const simrun::Options& o, const sim::MachineConfig& config) {
  std::vector<simrun::NamedInput> inputs;
  if (o.machine) inputs.push_back({"the --machine file", *o.machine});
  for (std::size_t i = 0; i < config.adapters.size(); ++i) {
    if (!config.adapters[i].contents_file.empty()) {
      inputs.push_back({"the contents of adapter " + std::to_string(i), config.adapters[i].contents_file});
    }
  }
  if (o.payload) inputs.push_back({"the --payload file", *o.payload});
  if (o.expect) inputs.push_back({"the --expect file", *o.expect});
  if (o.restore) inputs.push_back({"the --restore file", *o.restore});
  std::vector<simrun::NamedInput> kept;
  if (o.state) {
    kept.push_back({"the --state directory", *o.state});
    std::error_code ec;
    for (const auto& e : std::filesystem::recursive_directory_iterator(*o.state, ec)) {
      if (e.is_regular_file(ec)) inputs.push_back({"a --state file", e.path()});
    }
  }
  if (o.trace) {
    if (const auto clash = simrun::OutputClash(*o.trace, inputs, kept)) {
      return InputError("--trace " + *o.trace + ": " + *clash);
    }
    if (*o.trace != "-") inputs.push_back({"the --trace file", *o.trace});
  }
  if (o.result) {
    if (const auto clash = simrun::OutputClash(*o.result, inputs, kept)) {
      return InputError("--result " + *o.result + ": " + *clash);
    }
  }
  if (o.trace && o.result && simrun::SameOutput(*o.trace, *o.result)) {
    return InputError("--result " + *o.result + ": is the --trace file: no two outputs may name the same file");
  }
  return std::nullopt;
}

// The machine made ready: the expectations checked against its parts, and
// the state taken and loaded into it.
EarlyExit PrepareMachine(const simrun::Options& o, const simrun::Expectations& expected, sim::Machine& machine,
                         simrun::StateLock& state_lock, std::vector<std::string>& notes) {
  if (o.expect) {
    std::vector<std::size_t> sizes;
    for (std::size_t i = 0; i < machine.adapter_count(); ++i) {
      const sim::FlashPart* part = machine.adapter(i).flash();
      sizes.push_back(part == nullptr ? 0 : part->array().size());
    }
    const std::vector<std::string> misfits = simrun::ExpectationsOutsideMachine(expected, *o.expect, sizes);
    for (const std::string& p : misfits) std::fprintf(stderr, "bbflash-sim: %s\n", p.c_str());
    if (!misfits.empty()) return simrun::UsageStatus;
  }
  if (o.state) {
    if (const auto err = state_lock.Take(*o.state)) return InputError("--state " + *o.state + ": " + *err);
    if (const auto err = simrun::LoadState(machine, *o.state, &notes)) return InputError(*err);
    machine.set_record_durability(simrun::StateRecordDurability(*o.state));
  }
  return std::nullopt;
}

// Saves the machine's state, if it has one; false when that failed (said on
// standard error).
bool SaveStateIfAny(const simrun::Options& o, sim::Machine& machine, std::vector<std::string>& notes,
                    std::optional<std::string>* problem = nullptr) {
  if (!o.state) return true;
  const auto err = simrun::SaveState(machine, *o.state, &notes);
  if (err) std::fprintf(stderr, "bbflash-sim: %s\n", err->c_str());
  if (problem != nullptr) *problem = err;
  return !err;
}

void PrintNotes(const std::vector<std::string>& notes) {
  for (const std::string& n : notes) std::fprintf(stderr, "bbflash-sim: %s\n", n.c_str());
}

// --backup or --restore instead of the updater.
int BackupOrRestore(const simrun::Options& o, sim::Machine& machine, std::vector<std::string>& notes) {
  simrun::BackupRequest request;
  request.backup = o.backup;
  request.restore = o.restore;
  request.other_board = o.other_board;
  if (o.backup_dir) request.backup_dir = *o.backup_dir;
  if (o.state) request.machine_name = simrun::StatePcName(*o.state);
  int status = 1;
  try {
    status = simrun::RunBackupOrRestore(machine, request, stderr);
  } catch (const sim::MachineHung&) {
    std::fprintf(stderr, "bbflash-sim: the run passed the machine's limit of virtual time.\n");
  } catch (const sim::PowerLost&) {
    // Each part keeps what its operation had done; a record left in the
    // store is put back by the next run.
    machine.LosePower();
    std::fprintf(stderr, "bbflash-sim: the power was lost.\n");
    status = simrun::HangStatus;
  }
  if (!SaveStateIfAny(o, machine, notes)) status = simrun::UsageStatus;
  PrintNotes(notes);
  return status;
}

// Each adapter's flash contents (empty without a part).
std::vector<simrun::Bytes> FlashContents(sim::Machine& machine) {
  std::vector<simrun::Bytes> contents;
  for (std::size_t i = 0; i < machine.adapter_count(); ++i) {
    const sim::FlashPart* part = machine.adapter(i).flash();
    contents.push_back(part == nullptr ? simrun::Bytes{} : part->array());
  }
  return contents;
}

// The trace the run writes, if asked for: its file (none on standard output),
// the sink that writes it and the folding sink before it.
struct TraceOutput {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file{nullptr, &std::fclose};
  std::optional<common::FileTrace> file_trace;
  std::optional<common::FoldingTrace> folding_trace;
  common::TraceSink* sink = nullptr;
  common::TraceKinds kinds = common::DefaultTraceKinds;

  // The sink writing to standard output, which the console empties before
  // each piece of text; null for a trace file of its own.
  [[nodiscard]] common::FileTrace* on_stdout() { return file_trace && file == nullptr ? &*file_trace : nullptr; }
};

EarlyExit OpenTrace(const simrun::Options& o, sim::Machine& machine, TraceOutput& trace) {
  if (o.trace_events) {
    std::string bad;
    if (!common::ParseTraceKinds(*o.trace_events, trace.kinds, bad)) {
      return UsageError("--trace-events: " + (bad.empty() ? std::string("an empty item") : bad) +
                        " names no kind of trace line");
    }
  }
  if (!o.trace) return std::nullopt;
  std::FILE* f = stdout;
  std::size_t buffer = common::FileTrace::DefaultBuffer;
  if (*o.trace != "-") {
    trace.file.reset(std::fopen(o.trace->c_str(), "we"));
    if (!trace.file) return InputError(*o.trace + ": cannot write the trace");
    f = trace.file.get();
    buffer = common::FileTrace::FileBuffer;
  }
  trace.sink = &trace.file_trace.emplace(f, buffer);
  if (o.trace_fold) trace.sink = &trace.folding_trace.emplace(*trace.sink);
  machine.set_trace(trace.sink, trace.kinds);
  return std::nullopt;
}

// Ends the trace with the run's end line and writes it out; false when it
// could not be written whole (a full disk, a failed close): a trace cut short
// is no trace.
bool CloseTrace(const simrun::Options& o, const simrun::RunOutcome& outcome, TraceOutput& trace) {
  if (trace.sink != nullptr && (trace.kinds & common::KindBit(common::TraceKind::End)) != 0) {
    trace.sink->Line(outcome.virtual_time, common::TraceKindName(common::TraceKind::End), "", "",
                     simrun::EndedName(outcome.ended));
  }
  if (trace.folding_trace) trace.folding_trace->Flush();
  trace.folding_trace.reset();
  trace.file_trace.reset();
  trace.sink = nullptr;
  bool failed = false;
  if (trace.file) {
    failed = std::ferror(trace.file.get()) != 0;
    if (std::fclose(trace.file.release()) != 0) failed = true;
  } else if (o.trace && *o.trace == "-") {
    failed = std::fflush(stdout) != 0 || std::ferror(stdout) != 0;
  }
  return !failed;
}

// How the updater's run went, and whether the last text it printed ended its line.
struct UpdaterRun {
  simrun::RunOutcome outcome;
  bool ends_line = true;
};

// The updater on the machine, its text on standard output, a key on the
// terminal (unless the machine presses one itself) as the machine's keyboard.
UpdaterRun RunUpdater(const simrun::Options& o, const sim::MachineConfig& config, sim::Machine& machine,
                      std::span<const std::uint8_t> payload, TraceOutput& trace) {
  std::optional<TerminalKeys> terminal;
  if (!config.key_at) {
    terminal.emplace();
    if (terminal->active()) machine.set_key_source(&TerminalKeys::KeyWaiting);
  }
  InstallSignalHandlers();
  FileConsole stdout_console(stdout);
  TracedConsole console(stdout_console, machine, trace.on_stdout());
  simrun::RunOutcome outcome =
      simrun::RunOnMachine(machine, o.args, payload, console, &stop_signal, o.apply_record.value_or(""));
  return {std::move(outcome), console.ends_line()};
}

// Standard output that could not be written (a full disk, an I/O error) is a
// failed run, said on standard error; a reader that went away (| head) is not.
bool StandardOutputFailed() {
  const bool out_failed = std::fflush(stdout) != 0 || std::ferror(stdout) != 0;
  const int out_errno = errno;
  bool reader_gone = out_errno == EPIPE;
  if (struct stat st{}; out_failed && ::fstat(STDOUT_FILENO, &st) == 0 && S_ISFIFO(st.st_mode)) {
    pollfd p{STDOUT_FILENO, POLLOUT, 0};
    reader_gone = reader_gone || (::poll(&p, 1, 0) > 0 && (p.revents & POLLERR) != 0);
  }
  if (!out_failed || reader_gone) return false;
  std::fprintf(stderr, "bbflash-sim: standard output could not be written (%s): the updater's text is incomplete\n",
               std::strerror(out_errno));
  return true;
}

// After the run: the state and the result saved, the expectations checked, and
// the end line; returns the status to exit with.
int Finish(const simrun::Options& o, const Inputs& in, sim::Machine& machine, const UpdaterRun& run,
           bool trace_whole, const std::vector<simrun::Bytes>& before, std::vector<std::string>& notes) {
  int status = o.strict_exit ? simrun::StrictExitStatusOf(run.outcome) : simrun::ExitStatusOf(run.outcome);
  if (!trace_whole) {
    std::fprintf(stderr, "bbflash-sim: --trace %s: the trace could not be written whole\n", o.trace->c_str());
    status = simrun::UsageStatus;
  }
  simrun::RunOutcome saved = run.outcome;
  std::optional<std::string> save_problem;
  if (!SaveStateIfAny(o, machine, notes, &save_problem)) {
    // The state keeps what it held before the run: the run did not happen for
    // it, whatever the updater said.
    status = simrun::UsageStatus;
    saved.outcome = simrun::Outcome::Failed;
  }
  const simrun::Cause cause =
      simrun::CauseOf(saved, simrun::FactsOf(machine, before, o.args, in.payload(), save_problem));
  saved.cause = cause.keyword;
  saved.cause_text = cause.sentence;
  PrintNotes(notes);
  std::fflush(stdout);
  if (o.result) {
    if (const auto err = simrun::WriteOutputFile(*o.result, simrun::ResultJson(saved))) {
      std::fprintf(stderr, "bbflash-sim: %s\n", err->c_str());
      status = simrun::UsageStatus;
    }
  }
  // On a terminal that shows both, the last line the updater printed may lack
  // its line end ("... bytes verified." before the restart): start ours on a
  // line of its own. Standard output itself stays as the updater wrote it.
  if (!run.ends_line && isatty(STDOUT_FILENO) && isatty(STDERR_FILENO)) std::fputc('\n', stderr);
  if (StandardOutputFailed()) status = simrun::UsageStatus;
  std::vector<std::string> diffs;
  if (o.expect) diffs = simrun::CheckExpectations(in.expected.table, run.outcome, before, in.payload());
  if (!diffs.empty()) status = simrun::ExpectationStatus;
  std::fprintf(stderr, "%s%s\n", simrun::EndLine(run.outcome, status).c_str(), simrun::CauseSuffix(saved).c_str());
  for (const std::string& d : diffs) std::fprintf(stderr, "bbflash-sim: expected: %s\n", d.c_str());
  return status;
}

int Run(int argc, char** argv) {
  if (simrun::IsSweepCommand(argc, argv)) return simrun::SweepMain(argc, argv);
  const simrun::ParsedOptions parsed = simrun::ParseOptions(argc, argv);
  if (parsed.error) return UsageError(*parsed.error);
  const simrun::Options& o = parsed.options;
  if (o.help) return std::fputs(simrun::HelpText(), stdout), 0;
  if (o.version) return Version();
  if (o.trace_events_help) return std::fputs(simrun::TraceKindsHelp().c_str(), stdout), 0;
  if (o.check_image) return CheckImageFile(*o.check_image);
  if (o.catalogue()) {
    InstallSignalHandlers();
    return simrun::CatalogueCommand(o, &stop_signal);
  }
  if (const EarlyExit e = CheckOutputPaths(o)) return *e;

  Inputs in;
  if (const EarlyExit e = ReadInputs(o, in)) return *e;
  if (const EarlyExit e = CheckOutputsApartFromInputs(o, in.config)) return *e;

  sim::Machine machine(in.config);
  simrun::StateLock state_lock;
  std::vector<std::string> notes;
  if (const EarlyExit e = PrepareMachine(o, in.expected, machine, state_lock, notes)) return *e;
  if (o.backup || o.restore) return BackupOrRestore(o, machine, notes);
  const std::vector<simrun::Bytes> before = FlashContents(machine);

  TraceOutput trace;
  if (const EarlyExit e = OpenTrace(o, machine, trace)) return *e;
  const UpdaterRun run = RunUpdater(o, in.config, machine, in.payload(), trace);
  const bool trace_whole = CloseTrace(o, run.outcome, trace);
  return Finish(o, in, machine, run, trace_whole, before, notes);
}

}  // namespace

int main(int argc, char** argv) {
  // Before anything is opened: a closed standard descriptor would otherwise be
  // the trace or the result, and the updater's text would be written into it.
  if (!bbflash::common::OpenClosedStandardDescriptors()) return bbflash::simrun::UsageStatus;
  return Run(argc, argv);
}
