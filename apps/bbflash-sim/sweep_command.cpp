/*
 * Runs the power-cut sweep from the command line: parses the options, loads the boards and the
 * image, sweeps each board in turn and optionally writes the JSON result. Control goes SweepMain →
 * Parse (MatchOption, TakeValue, TakeOption) → LoadBoards → check of the result path → read of the
 * image → SweepBoards → StatusOf → WriteOutputFile. The result path is checked before any
 * sweeping, so a bad path is reported without waiting for a sweep. The table goes to standard
 * output and the progress bar to standard error. The exit status is 1 when any cut was lost or any
 * board could not be swept, and UsageStatus on bad input.
 */
#include "bbflash-sim/sweep_command.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "bbflash-sim/catalogue.h"
#include "bbflash-sim/default_machine.h"
#include "bbflash-sim/image_file.h"
#include "bbflash-sim/output_file.h"
#include "bbflash-sim/runner.h"
#include "bbflash-sim/sweep.h"
#include "image/payload.h"

namespace bbflash::simrun {
namespace {

constexpr const char* SweepUsage =
    "usage: bbflash-sim --sweep N [--machine FILE|DIR]... [--payload FILE] [--result FILE|-] [--jobs N]\n"
    "                   [-- UPDATER-ARGS...]\n";

// Upper bound for --sweep; the message in TakeOption spells the same 1000000.
constexpr std::size_t MaxEven = 1'000'000;

struct SweepOptions {
  std::size_t even = 0;
  std::vector<std::string> machines;
  std::optional<std::string> payload;
  std::optional<std::string> result;
  unsigned jobs = 0;  // 0: one per processor
  std::vector<std::string> args;
};

int Usage(const std::string& what) {
  std::fprintf(stderr, "bbflash-sim: %s\n%s", what.c_str(), SweepUsage);
  return UsageStatus;
}

// Accepts decimal digits only, so an empty, signed or spaced value fails. Nine digits at most keep
// strtoul within range: 999999999 fits even a 32-bit unsigned long. Leading zeros pass, so "007"
// gives 7.
bool Count(const std::string& text, std::size_t low, std::size_t high, std::size_t& out) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos || text.size() > 9) return false;
  out = std::strtoul(text.c_str(), nullptr, 10);
  return out >= low && out <= high;
}

// "--name VALUE" or "--name=VALUE".
std::optional<std::string> TakeValue(int argc, char* const* argv, int& i, const char* name, bool& matched) {
  const std::size_t n = std::strlen(name);
  const char* a = argv[i];
  matched = false;
  if (std::strncmp(a, name, n) != 0) return std::nullopt;
  if (a[n] == '=') {
    matched = true;
    return std::string(a + n + 1);
  }
  if (a[n] != '\0') return std::nullopt;
  matched = true;
  if (i + 1 >= argc) return std::nullopt;
  return std::string(argv[++i]);
}

// The option argv[i] is, as its long name (taking its value, which may be the
// next word); `which` stays empty when it is none of them.
std::optional<std::string> MatchOption(int argc, char* const* argv, int& i, std::string& which) {
  struct Named {
    const char* name;
    const char* short_name;
  };
  for (const Named& n : {Named{"--sweep", nullptr}, Named{"--machine", "-m"}, Named{"--payload", "-p"},
                         Named{"--result", "-r"}, Named{"--jobs", "-j"}}) {
    bool matched = false;
    std::optional<std::string> v = TakeValue(argc, argv, i, n.name, matched);
    // The short name is tried only when the long one did not match, and its result replaces v.
    if (!matched && n.short_name != nullptr) v = TakeValue(argc, argv, i, n.short_name, matched);
    if (matched) {
      which = n.name;
      return v;
    }
  }
  return std::nullopt;
}

// The value of option `which` into `o`; the usage error, if any.
std::optional<std::string> TakeOption(const std::string& which, const std::string& v, SweepOptions& o, bool& have_sweep) {
  if (which == "--sweep") {
    if (have_sweep) return "--sweep given twice";
    if (!Count(v, 1, MaxEven, o.even)) return "--sweep " + v + ": expected a count of cuts from 1 to 1000000";
    have_sweep = true;
  } else if (which == "--machine") {
    o.machines.push_back(v);
  } else if (which == "--payload") {
    if (o.payload) return "--payload given twice";
    o.payload = v;
  } else if (which == "--result") {
    if (o.result) return "--result given twice";
    o.result = v;
  } else if (which == "--jobs") {
    std::size_t jobs = 0;
    if (!Count(v, 1, 256, jobs)) return "--jobs " + v + ": expected a count from 1 to 256";
    o.jobs = static_cast<unsigned>(jobs);
  }
  return std::nullopt;
}

std::optional<std::string> Parse(int argc, char* const* argv, SweepOptions& o) {
  bool have_sweep = false;
  for (int i = 1; i < argc; ++i) {
    // Every word after "--" goes to the updater unread, even one that looks like --sweep.
    if (std::strcmp(argv[i], "--") == 0) {
      for (++i; i < argc; ++i) o.args.emplace_back(argv[i]);
      break;
    }
    std::string which;
    const std::optional<std::string> v = MatchOption(argc, argv, i, which);
    // Any word that is not a known option, a bare file name included, ends parsing with this
    // message.
    if (which.empty()) return std::string("--sweep does not go with ") + argv[i];
    if (!v) return which + " needs a value";
    if (auto error = TakeOption(which, *v, o, have_sweep)) return error;
  }
  if (!have_sweep) return std::string("--sweep missing");
  return std::nullopt;
}

// A bar on standard error, redrawn at most ten times a second; nothing when
// standard error is not a terminal.
class Progress {
 public:
  // Whether to draw is decided once, here, from standard error alone.
  explicit Progress(std::string board) : board_(std::move(board)), on_(isatty(STDERR_FILENO) != 0) {}
  ~Progress() {
    // Erases the bar's line only when something was drawn, so a board whose sweep reported no
    // progress leaves standard error untouched.
    if (on_ && drawn_) std::fprintf(stderr, "\r\033[K");
  }
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;
  void Show(std::size_t done, std::size_t total) {
    if (!on_ || total == 0) return;
    const auto now = std::chrono::steady_clock::now();
    // The first draw and the final done == total always get through the throttle, so the bar ends
    // on its last count.
    if (drawn_ && done < total && now - last_ < std::chrono::milliseconds(100)) return;
    last_ = now;
    drawn_ = true;
    constexpr std::size_t Width = 30;
    // E.g. done 7 of 20: 7*30/20 = 10 '#' and 20 '.'.
    const std::size_t filled = done * Width / total;
    std::string bar(filled, '#');
    bar.append(Width - filled, '.');
    std::fprintf(stderr, "\r\033[K%s [%s] %zu/%zu cuts", board_.c_str(), bar.c_str(), done, total);
    std::fflush(stderr);
  }

 private:
  std::string board_;
  bool on_;
  bool drawn_ = false;
  std::chrono::steady_clock::time_point last_{};
};

}  // namespace

bool IsSweepCommand(int argc, char* const* argv) {
  for (int i = 1; i < argc; ++i) {
    // Stops at "--", so a --sweep meant for the updater does not select this command.
    if (std::strcmp(argv[i], "--") == 0) return false;
    if (std::strcmp(argv[i], "--sweep") == 0 || std::strncmp(argv[i], "--sweep=", 8) == 0) return true;
  }
  return false;
}

namespace {

int InputError(const std::string& what) {
  std::fprintf(stderr, "bbflash-sim: %s\n", what.c_str());
  return UsageStatus;
}

// The boards: the built-in machine, or each machine file named (a
// directory: its machine files, a catalogue); false when one cannot be
// loaded (each problem said).
bool LoadBoards(const SweepOptions& o, std::vector<SweepBoard>& boards) {
  // With no --machine, one board named "default" is swept.
  if (o.machines.empty()) {
    boards.push_back({"default", DefaultMachine()});
    return true;
  }
  Catalogue catalogue = LoadCatalogue(o.machines);
  for (const std::string& p : catalogue.problems) std::fprintf(stderr, "bbflash-sim: %s\n", p.c_str());
  // All problems are printed first, then the whole command stops before sweeping anything.
  if (!catalogue.problems.empty()) return false;
  for (CatalogueBoard& b : catalogue.boards) boards.push_back({b.name, std::move(b.config)});
  return true;
}

SweepSettings SettingsOf(const SweepOptions& o, std::span<const std::uint8_t> payload) {
  SweepSettings settings;
  settings.even = o.even;
  settings.payload = payload;
  settings.args = o.args;
  const long cpus = sysconf(_SC_NPROCESSORS_ONLN);
  // sysconf gives -1 when it cannot tell, and 0 is not a usable job count; both become 1.
  settings.jobs = o.jobs != 0 ? o.jobs : static_cast<unsigned>(cpus > 0 ? cpus : 1);
  return settings;
}

// Sweeps the boards one after the other, a table row printed as each ends,
// then the count of cuts and of those lost.
std::vector<BoardSweep> SweepBoards(const std::vector<SweepBoard>& boards, SweepSettings settings) {
  std::printf("%s", SweepTableHeader().c_str());
  std::fflush(stdout);
  std::vector<BoardSweep> rows;
  std::size_t cuts = 0, lost = 0;
  for (const SweepBoard& board : boards) {
    Progress progress(board.name);
    // The lambda holds a reference to this iteration's Progress, so it is cleared below before
    // that object is destroyed at the end of the loop body.
    settings.progress = [&progress](std::size_t done, std::size_t total) { progress.Show(done, total); };
    rows.push_back(SweepOneBoard(board, settings));
    settings.progress = nullptr;
    cuts += rows.back().cuts;
    lost += rows.back().lost;
    std::printf("%s", SweepTableLine(rows.back()).c_str());
    std::fflush(stdout);
  }
  std::printf("\n%zu cuts, %zu lost\n", cuts, lost);
  std::fflush(stdout);
  return rows;
}

// 0 when no cut lost a byte and every board was swept.
int StatusOf(const std::vector<BoardSweep>& rows) {
  for (const BoardSweep& row : rows) {
    // A board that could not be swept fails the status just as a lost cut does.
    if (row.lost != 0 || row.problem) return 1;
  }
  return 0;
}

}  // namespace

int SweepMain(int argc, char* const* argv) {
  SweepOptions o;
  if (const auto error = Parse(argc, argv, o)) return Usage(*error);
  std::vector<SweepBoard> boards;
  if (!LoadBoards(o, boards)) return UsageStatus;
  if (o.result) {
    if (const auto problem = OutputFileProblem(*o.result)) return InputError("--result " + *o.result + ": " + *problem);
  }
  std::vector<std::uint8_t> payload_file;
  if (o.payload) {
    if (const auto problem = ReadImageFile(*o.payload, payload_file)) return InputError(*problem);
  }
  const std::vector<BoardSweep> rows =
      SweepBoards(boards, SettingsOf(o, o.payload ? std::span<const std::uint8_t>(payload_file) : image::PayloadImage()));
  int status = StatusOf(rows);
  if (o.result) {
    // A failed write turns the status into UsageStatus, even after a sweep with no losses.
    if (const auto err = WriteOutputFile(*o.result, SweepJson(rows))) status = InputError(*err);
  }
  return status;
}

}  // namespace bbflash::simrun
