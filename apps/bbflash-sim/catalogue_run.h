#pragma once
// A catalogue run: every board on its own simulated PC, `jobs` at a time, then
// one table on standard output (a row per board, in catalogue order), one
// JSON document for --result and, with --report, one HTML page.

#include <csignal>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "bbflash-sim/board_run.h"
#include "bbflash-sim/catalogue.h"

namespace bbflash::simrun {

struct CatalogueRequest {
  std::vector<std::string> args;               // the updater's, for every board
  std::span<const std::uint8_t> payload;
  std::optional<std::string> state;            // --state DIR: DIR/<board name>/ each
  unsigned jobs = 1;
  const volatile std::sig_atomic_t* stop = nullptr;
};

// What the table, the JSON and the report say of one board.
struct BoardRow {
  std::string name;
  std::string file;
  std::string adapter;          // "01:00", or "-" when no adapter was updated
  std::string device_id;        // the adapter's, "0x0501" ("-" without one)
  std::string image_device_id;  // the image's
  std::string part;             // the flash part's name ("-" without one)
  std::string outcome;
  std::string cause;            // keyword
  std::string cause_text;       // sentence
  std::string reason;           // the updater's own line
  std::string ended;
  sim::Nanos virtual_time = 0;
  sim::Nanos at_risk = 0;
  std::string image_part_number;
  std::string image_sha256;
  std::optional<std::string> flash_sha256;  // the updated adapter's flash at the end
  bool ok = false;                          // written or already programmed
};

struct CatalogueResult {
  std::vector<BoardRun> runs;  // in catalogue order
  std::vector<BoardRow> rows;
};

// Runs every board; the runs are independent and their order of completion
// does not matter.
[[nodiscard]] CatalogueResult RunCatalogue(const Catalogue& catalogue, const CatalogueRequest& request);

// The table (a header line and a row per board, columns aligned).
[[nodiscard]] std::string CatalogueTable(const std::vector<BoardRow>& rows);
// The --result document: {"image": {...}, "boards": [row, ...]}.
[[nodiscard]] std::string CatalogueJson(const std::vector<BoardRow>& rows);
// "12 boards: 10 written, 2 failed" (no line break).
[[nodiscard]] std::string CatalogueSummary(const std::vector<BoardRow>& rows);

// "61681.367 ms".
[[nodiscard]] std::string MsText(sim::Nanos t);

}  // namespace bbflash::simrun
