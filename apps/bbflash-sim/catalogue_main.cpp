#include "bbflash-sim/catalogue_main.h"

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bbflash-sim/catalogue.h"
#include "bbflash-sim/catalogue_run.h"
#include "bbflash-sim/default_machine.h"
#include "bbflash-sim/image_file.h"
#include "bbflash-sim/output_file.h"
#include "bbflash-sim/report_html.h"
#include "bbflash-sim/runner.h"
#include "bbflash-sim/state_dir.h"
#include "image/payload.h"

namespace bbflash::simrun {

namespace {

int InputError(const std::string& what) {
  std::fprintf(stderr, "bbflash-sim: %s\n", what.c_str());
  return UsageStatus;
}

// The outputs (--result, --report) apart from every input, from each other
// and from the state.
std::optional<std::string> OutputProblem(const Options& o, const Catalogue& c) {
  std::vector<NamedInput> inputs;
  for (const CatalogueBoard& b : c.boards) {
    inputs.push_back({"the machine file of " + b.name, b.file});
    for (std::size_t i = 0; i < b.config.adapters.size(); ++i) {
      if (!b.config.adapters[i].contents_file.empty()) {
        inputs.push_back({"the contents of adapter " + std::to_string(i) + " of " + b.name,
                          b.config.adapters[i].contents_file});
      }
    }
  }
  if (o.payload) inputs.push_back({"the --payload file", *o.payload});
  std::vector<NamedInput> kept;
  if (o.state) kept.push_back({"the --state directory", *o.state});
  std::vector<std::pair<const char*, std::string>> outputs;
  if (o.result) outputs.emplace_back("--result", *o.result);
  if (o.report) outputs.emplace_back("--report", *o.report);
  for (const auto& [opt, path] : outputs) {
    if (const auto problem = OutputFileProblem(path)) return std::string(opt) + " " + path + ": " + *problem;
    if (const auto clash = OutputClash(path, inputs, kept)) return std::string(opt) + " " + path + ": " + *clash;
    if (path != "-") inputs.push_back({std::string("the ") + opt + " file", path});
  }
  if (o.result && o.report && SameOutput(*o.result, *o.report)) {
    return "--report " + *o.report + ": is the --result file: no two outputs may name the same file";
  }
  if (o.report && *o.report == "-") return std::string("--report -: the report is a file (the table goes to standard output)");
  return std::nullopt;
}

// The boards named (the built-in machine when none is); false when one
// cannot be loaded (each problem said).
bool LoadBoards(const Options& o, Catalogue& c) {
  c = LoadCatalogue(o.machines);
  if (o.machines.empty()) c.boards.push_back({"(built-in)", "built-in", DefaultMachine()});
  for (const std::string& p : c.problems) std::fprintf(stderr, "bbflash-sim: %s\n", p.c_str());
  return c.problems.empty();
}

// What is wrong with where the run keeps its state and writes its outputs;
// the state's directory is made when it can be used (each board's directory
// is made by its run, StateLock; their parent here).
std::optional<std::string> PlacesProblem(const Options& o, const Catalogue& c) {
  if (o.state) {
    if (const auto problem = StateDirProblem(*o.state)) return "--state " + *o.state + ": " + *problem;
  }
  if (auto problem = OutputProblem(o, c)) return problem;
  if (o.state) {
    std::error_code ec;
    std::filesystem::create_directories(*o.state, ec);
    if (ec) return "--state " + *o.state + ": cannot be made: " + ec.message();
  }
  return std::nullopt;
}

CatalogueRequest RequestOf(const Options& o, std::span<const std::uint8_t> payload,
                           const volatile std::sig_atomic_t* stop) {
  CatalogueRequest request;
  request.args = o.args;
  request.payload = payload;
  request.state = o.state;
  request.jobs = o.jobs.value_or(std::max(1u, std::thread::hardware_concurrency()));
  request.stop = stop;
  return request;
}

// What the boards' runs said beside the table (a state file renamed, ...).
void PrintNotes(const Catalogue& c, const CatalogueResult& result) {
  for (std::size_t i = 0; i < result.runs.size(); ++i) {
    for (const std::string& n : result.runs[i].notes) {
      std::fprintf(stderr, "bbflash-sim: %s: %s\n", c.boards[i].name.c_str(), n.c_str());
    }
  }
}

// One output written; false when it could not be (said).
bool WriteOutput(const std::string& path, const std::string& text) {
  const auto err = WriteOutputFile(path, text);
  if (err) std::fprintf(stderr, "bbflash-sim: %s\n", err->c_str());
  return !err;
}

// 1 when a board did not end written or already programmed; 2 when an
// output could not be written.
int ReportCatalogue(const Options& o, const Catalogue& c, const CatalogueResult& result) {
  int status = 0;
  for (const BoardRow& r : result.rows) {
    if (!r.ok) status = 1;
  }
  PrintNotes(c, result);
  const std::string table = CatalogueTable(result.rows);
  std::fwrite(table.data(), 1, table.size(), stdout);
  if (o.result && !WriteOutput(*o.result, CatalogueJson(result.rows))) status = UsageStatus;
  if (o.report && !WriteOutput(*o.report, ReportHtml(result.rows, result.runs))) status = UsageStatus;
  if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
    std::fprintf(stderr, "bbflash-sim: standard output could not be written: the table is incomplete\n");
    status = UsageStatus;
  }
  std::fprintf(stderr, "bbflash-sim: %s (exit status %d)\n", CatalogueSummary(result.rows).c_str(), status);
  return status;
}

}  // namespace

int CatalogueCommand(const Options& o, const volatile std::sig_atomic_t* stop) {
  Catalogue c;
  if (!LoadBoards(o, c)) return UsageStatus;
  std::vector<std::uint8_t> payload_file;
  if (o.payload) {
    if (const auto problem = ReadImageFile(*o.payload, payload_file)) return InputError(*problem);
  }
  const std::span<const std::uint8_t> payload = o.payload ? std::span<const std::uint8_t>(payload_file) : image::PayloadImage();
  if (const auto problem = PlacesProblem(o, c)) return InputError(*problem);
  return ReportCatalogue(o, c, RunCatalogue(c, RequestOf(o, payload, stop)));
}

}  // namespace bbflash::simrun
