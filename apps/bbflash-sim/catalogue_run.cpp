/*
 * Runs every board of a catalogue on a pool of threads and renders the results. Workers pull board
 * indices from an atomic counter, and each writes only its own slot of `runs`. After all workers
 * join, the payload is checked and hashed once, and each run becomes a BoardRow in catalogue
 * order. CatalogueTable, CatalogueJson and CatalogueSummary then render those rows as an aligned
 * text table, a JSON document and a one-line count of outcomes.
 */
#include "bbflash-sim/catalogue_run.h"

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <exception>
#include <map>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/sha256.h"
#include "image_check/image_check.h"

namespace bbflash::simrun {

namespace {

// At least four uppercase hex digits: 0x501 gives "0x0501", and larger values just grow.
std::string Hex4(std::uint32_t v) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%04X", v);
  return text;
}

BoardRow RowOf(const CatalogueBoard& board, const BoardRun& run, const image::ImageFacts& image,
               const std::string& image_sha) {
  BoardRow r;
  r.name = board.name;
  r.file = board.file.string();
  r.image_device_id = Hex4(image.device_id);
  r.image_part_number = image.part_number.value_or("-");
  r.image_sha256 = image_sha;
  r.adapter = r.device_id = r.part = "-";
  // A board whose state failed to load keeps "-" in its adapter columns, zero times and ok false.
  if (run.problem) {
    r.outcome = "not-run";
    r.cause = "state-not-loaded";
    r.cause_text = "The board's state could not be used: " + *run.problem;
    r.reason = *run.problem;
    r.ended = "-";
    return r;
  }
  const RunOutcome& o = run.outcome;
  if (o.target) {
    // `target` is an index into `adapters`.
    const AdapterEnd& a = o.adapters[*o.target];
    char slot[8];
    // Bus 1, device 0 gives "01:00".
    std::snprintf(slot, sizeof slot, "%02X:%02X", a.bus, a.device);
    r.adapter = slot;
    r.device_id = Hex4(a.device_id);
    r.part = a.flash.value_or("-");
    // The flash is hashed only when a part name is present; otherwise flash_sha256 stays empty,
    // and the JSON shows null.
    if (a.flash) r.flash_sha256 = common::Sha256Hex(a.contents);
  }
  r.outcome = OutcomeName(o.outcome);
  r.cause = run.cause.keyword;
  r.cause_text = run.cause.sentence;
  r.reason = o.reason;
  r.ended = EndedName(o.ended);
  r.virtual_time = o.virtual_time;
  r.at_risk = run.timeline.TimeAtRisk();
  r.ok = o.outcome == Outcome::Written || o.outcome == Outcome::AlreadyProgrammed;
  return r;
}

}  // namespace

std::string MsText(sim::Nanos t) {
  char text[48];
  // Whole sim::Ms, then the remainder's whole sim::Us, truncated: t = 2*Ms + 5*Us gives "2.005
  // ms".
  std::snprintf(text, sizeof text, "%" PRIu64 ".%03" PRIu64 " ms", t / sim::Ms, (t % sim::Ms) / sim::Us);
  return text;
}

CatalogueResult RunCatalogue(const Catalogue& catalogue, const CatalogueRequest& request) {
  CatalogueResult result;
  const std::size_t n = catalogue.boards.size();
  result.runs.resize(n);
  std::atomic<std::size_t> next{0};
  // Each worker takes the next board not yet taken; a board's run touches only
  // its own machine, state directory and slot of `runs`.
  const auto work = [&] {
    // The post-increment hands each index to exactly one worker. A worker stops when the value it
    // draws reaches n.
    for (std::size_t i = next++; i < n; i = next++) {
      BoardRequest br;
      br.args = request.args;
      br.payload = request.payload;
      br.stop = request.stop;
      // Each board gets DIR/<name>; BoardNames makes the names unique, so no two boards share a
      // state directory.
      if (request.state) br.state = std::filesystem::path(*request.state) / catalogue.boards[i].name;
      try {
        result.runs[i] = RunBoard(catalogue.boards[i], br);
      } catch (const std::exception& e) {
        // Catching here keeps an exception from escaping a thread. The board then shows as not-run
        // with this text.
        result.runs[i].problem = std::string("the run could not be made: ") + e.what();
      }
    }
  };
  // The job count is clamped to between 1 and the number of boards: jobs 8 with 3 boards gives 2
  // extra threads plus the caller. With 0 boards the caller alone runs and finds nothing to do.
  const unsigned jobs = std::max(1u, std::min<unsigned>(request.jobs, static_cast<unsigned>(n)));
  std::vector<std::thread> workers;
  for (unsigned j = 1; j < jobs; ++j) workers.emplace_back(work);
  // The calling thread works as well, so jobs = 1 starts no thread.
  work();
  for (std::thread& t : workers) t.join();

  const image::ImageFacts image = image::CheckCarriedImage(request.payload);
  const std::string sha = common::Sha256Hex(request.payload);
  for (std::size_t i = 0; i < n; ++i) result.rows.push_back(RowOf(catalogue.boards[i], result.runs[i], image, sha));
  return result;
}

std::string CatalogueTable(const std::vector<BoardRow>& rows) {
  const std::vector<std::string> head = {"board", "adapter", "device/image", "part", "outcome", "virtual time",
                                         "at risk", "image P/N", "image SHA-256", "cause"};
  std::vector<std::vector<std::string>> cells;
  cells.push_back(head);
  for (const BoardRow& r : rows) {
    // The table's first column shows the file, not the board name.
    cells.push_back({r.file, r.adapter, r.device_id + "/" + r.image_device_id, r.part, r.outcome,
                     MsText(r.virtual_time), MsText(r.at_risk), r.image_part_number, r.image_sha256,
                     r.cause + ": " + r.cause_text});
  }
  std::vector<std::size_t> width(head.size(), 0);
  for (const auto& row : cells) {
    for (std::size_t c = 0; c < row.size(); ++c) width[c] = std::max(width[c], row[c].size());
  }
  std::string text;
  for (const auto& row : cells) {
    std::string line;
    for (std::size_t c = 0; c < row.size(); ++c) {
      line += row[c];
      // Each column but the last is padded to its widest cell plus two spaces. With widths 5 and
      // 3, a cell "ab" is followed by 5 spaces.
      if (c + 1 < row.size()) line += std::string(width[c] - row[c].size() + 2, ' ');
    }
    text += line + "\n";
  }
  return text;
}

std::string CatalogueJson(const std::vector<BoardRow>& rows) {
  using Json = nlohmann::ordered_json;
  Json boards = Json::array();
  for (const BoardRow& r : rows) {
    Json j;
    j["board"] = r.name;
    j["file"] = r.file;
    // A "-" placeholder becomes JSON null.
    j["adapter"] = r.adapter == "-" ? Json(nullptr) : Json(r.adapter);
    j["device_id"] = r.device_id == "-" ? Json(nullptr) : Json(r.device_id);
    j["image_device_id"] = r.image_device_id;
    j["part"] = r.part == "-" ? Json(nullptr) : Json(r.part);
    j["outcome"] = r.outcome;
    j["cause"] = r.cause;
    j["cause_text"] = r.cause_text;
    j["reason"] = r.reason;
    j["ended"] = r.ended;
    j["virtual_ms"] = static_cast<double>(r.virtual_time) / sim::Ms;
    j["at_risk_ms"] = static_cast<double>(r.at_risk) / sim::Ms;
    j["image_part_number"] = r.image_part_number;
    j["image_sha256"] = r.image_sha256;
    j["flash_sha256"] = r.flash_sha256 ? Json(*r.flash_sha256) : Json(nullptr);
    boards.push_back(std::move(j));
  }
  Json doc;
  doc["boards"] = std::move(boards);
  doc["all_ok"] = std::all_of(rows.begin(), rows.end(), [](const BoardRow& r) { return r.ok; });
  // The replace handler writes invalid UTF-8 as replacement characters instead of throwing during
  // dump.
  return doc.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

std::string CatalogueSummary(const std::vector<BoardRow>& rows) {
  std::map<std::string, int> counts;
  std::vector<std::string> order;
  for (const BoardRow& r : rows) {
    // Counts are kept in a map, while `order` keeps each outcome's first appearance: written,
    // failed, written gives "3 boards: 2 written, 1 failed".
    if (counts[r.outcome]++ == 0) order.push_back(r.outcome);
  }
  std::string s = std::to_string(rows.size()) + (rows.size() == 1 ? " board:" : " boards:");
  for (std::size_t i = 0; i < order.size(); ++i) s += (i == 0 ? " " : ", ") + std::to_string(counts[order[i]]) + " " + order[i];
  return s;
}

}  // namespace bbflash::simrun
