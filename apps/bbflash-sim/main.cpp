// bbflash-sim: runs the updater on a simulated PC.
//
//   bbflash-sim [--machine FILE] [--result FILE] [--state DIR] [--payload FILE]
//               [--trace FILE [--trace-events LIST] [--trace-fold]] [-- ARGS...]
//
// Standard output carries exactly what the updater prints; one line on
// standard error says how the run ended. Exit status: the updater's own; 0 when
// the machine restarted; 3 for a hang or a power loss; 2 for a bad machine file
// or a usage error.

#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bbflash-sim/default_machine.h"
#include "bbflash-sim/runner.h"
#include "bbflash-sim/state_dir.h"
#include "core/console.h"
#include "image/option_rom.h"
#include "image/payload.h"
#include "sim/machine.h"
#include "sim/machine_file.h"
#include "sim/trace.h"

namespace {

using namespace bbflash;

constexpr const char* Usage =
    "usage: bbflash-sim [--machine FILE] [--result FILE] [--state DIR] [--payload FILE]\n"
    "                   [--trace FILE [--trace-events LIST] [--trace-fold]] [-- ARGS...]\n";

struct Options {
  std::optional<std::string> machine, result, state, payload, trace, trace_events;
  bool trace_fold = false;
  std::vector<std::string> args;
};

int UsageError(const std::string& what) {
  std::fprintf(stderr, "bbflash-sim: %s\n%s", what.c_str(), Usage);
  return simrun::UsageStatus;
}

// Parses the command line; returns an exit status when the program must stop.
std::optional<int> Parse(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--") {
      for (int j = i + 1; j < argc; ++j) o.args.emplace_back(argv[j]);
      return std::nullopt;
    }
    if (a == "-h" || a == "--help") {
      std::fputs(Usage, stderr);
      return 0;
    }
    if (a == "--trace-fold") {
      o.trace_fold = true;
      continue;
    }
    std::optional<std::string>* slot = nullptr;
    if (a == "--machine") slot = &o.machine;
    if (a == "--result") slot = &o.result;
    if (a == "--state") slot = &o.state;
    if (a == "--payload") slot = &o.payload;
    if (a == "--trace") slot = &o.trace;
    if (a == "--trace-events") slot = &o.trace_events;
    if (slot == nullptr) return UsageError("unknown argument " + std::string(a) + " (the updater's own go after --)");
    if (i + 1 >= argc) return UsageError(std::string(a) + " needs a value");
    if (slot->has_value()) return UsageError(std::string(a) + " given twice");
    *slot = argv[++i];
  }
  return std::nullopt;
}

// A key pressed on the terminal serves as the machine's keyboard: stdin in
// non-canonical mode without echo, checked without blocking; restored (and the
// key discarded) at the end.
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
  [[nodiscard]] static bool KeyWaiting() {
    pollfd p{STDIN_FILENO, POLLIN, 0};
    return poll(&p, 1, 0) > 0 && (p.revents & POLLIN) != 0;
  }

 private:
  termios saved_{};
  bool active_ = false;
};

// The program's console: standard output, and a `console` line in the trace.
class TracedConsole final : public Console {
 public:
  TracedConsole(Console& out, sim::Machine& machine) : out_(out), machine_(machine) {}
  void Write(std::string_view text) override {
    out_.Write(text);
    machine_.TraceConsole(text);
  }
  void Flush() override { out_.Flush(); }

 private:
  Console& out_;
  sim::Machine& machine_;
};

bool WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  return static_cast<bool>(out);
}

int Run(int argc, char** argv) {
  Options o;
  if (const std::optional<int> stop = Parse(argc, argv, o)) return *stop;

  sim::MachineConfig config;
  try {
    config = o.machine ? sim::LoadMachineFile(*o.machine) : simrun::DefaultMachine();
  } catch (const sim::MachineFileError& e) {
    std::fprintf(stderr, "bbflash-sim: %s\n", e.what());
    return simrun::UsageStatus;
  }

  std::vector<std::uint8_t> payload_file;
  std::span<const std::uint8_t> payload = image::PayloadImage();
  if (o.payload) {
    std::ifstream in(*o.payload, std::ios::binary);
    if (!in) return UsageError(*o.payload + ": cannot read the payload");
    std::ostringstream bytes;
    bytes << in.rdbuf();
    const std::string text = bytes.str();
    payload_file.assign(text.begin(), text.end());
    if (payload_file.size() != image::PayloadLength) {
      return UsageError(*o.payload + ": the payload must be exactly " + std::to_string(image::PayloadLength) +
                        " bytes, not " + std::to_string(payload_file.size()));
    }
    payload = payload_file;
  }

  sim::Machine machine(config);
  if (o.state) {
    if (const auto err = simrun::LoadState(machine, *o.state)) return UsageError(*err);
  }

  std::unique_ptr<std::FILE, int (*)(std::FILE*)> trace_file(nullptr, &std::fclose);
  std::optional<sim::FileTrace> file_trace;
  std::optional<sim::FoldingTrace> folding_trace;
  sim::TraceSink* trace = nullptr;
  sim::TraceKinds trace_kinds = sim::DefaultTraceKinds;
  if ((o.trace_events || o.trace_fold) && !o.trace) return UsageError("--trace-events and --trace-fold need --trace");
  if (o.trace_events) {
    std::string bad;
    if (!sim::ParseTraceKinds(*o.trace_events, trace_kinds, bad)) {
      return UsageError("--trace-events: " + (bad.empty() ? std::string("an empty item") : bad) +
                        " names no kind of trace line");
    }
  }
  if (o.trace) {
    trace_file.reset(std::fopen(o.trace->c_str(), "w"));
    if (!trace_file) return UsageError(*o.trace + ": cannot write the trace");
    trace = &file_trace.emplace(trace_file.get());
    if (o.trace_fold) trace = &folding_trace.emplace(*trace);
    machine.set_trace(trace, trace_kinds);
  }

  std::optional<TerminalKeys> terminal;
  if (!config.key_at) {
    terminal.emplace();
    if (terminal->active()) machine.set_key_source(&TerminalKeys::KeyWaiting);
  }

  FileConsole stdout_console(stdout);
  TracedConsole console(stdout_console, machine);
  const simrun::RunOutcome outcome = simrun::RunOnMachine(machine, o.args, payload, console);
  terminal.reset();
  if (trace != nullptr && (trace_kinds & sim::KindBit(sim::TraceKind::End)) != 0) {
    trace->Line(outcome.virtual_time, sim::TraceKindName(sim::TraceKind::End), "", "",
                simrun::EndedName(outcome.ended));
  }
  if (folding_trace) folding_trace->Flush();

  int status = simrun::ExitStatusOf(outcome);
  if (o.state) {
    if (const auto err = simrun::SaveState(machine, *o.state)) {
      std::fprintf(stderr, "bbflash-sim: %s\n", err->c_str());
      status = simrun::UsageStatus;
    }
  }
  if (o.result && !WriteFile(*o.result, simrun::ResultJson(outcome))) {
    std::fprintf(stderr, "bbflash-sim: %s: cannot write the result\n", o.result->c_str());
    status = simrun::UsageStatus;
  }
  std::fflush(stdout);
  std::fprintf(stderr, "%s\n", simrun::EndLine(outcome).c_str());
  return status;
}

}  // namespace

int main(int argc, char** argv) { return Run(argc, argv); }
