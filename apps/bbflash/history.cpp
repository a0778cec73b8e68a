/*
 * Keeps the per-run history file and prints it. History::Open reads the existing file once and
 * takes the local time and the machine ID. Each Write then rebuilds the whole file from those
 * earlier bytes plus one JSON line per adapter of the run, and replaces the file atomically. A
 * second Write therefore replaces the first one's lines instead of adding to them. PrintHistory
 * reads the file on its own and shows it as a table or as one JSON document, leaving out lines
 * that are not JSON objects.
 */
#include "bbflash/history.h"

#include <cerrno>
#include <cstring>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/atomic_file.h"
#include "platform/linux/backup.h"
#include "platform/linux/os_file_calls.h"
#include "platform/linux/sysfs.h"
#include "common/text.h"

namespace bbflash::linuxapp {
namespace {

using Json = nlohmann::ordered_json;

// An empty optional becomes JSON null, so every key appears in each line whether or not the run
// filled it.
template <typename T>
Json OrNull(const std::optional<T>& v) {
  return v ? Json(*v) : Json(nullptr);
}

// Gives zero-padded YYYY-MM-DDTHH:MM:SS, 19 characters, which is the width of the table's TIME
// column.
std::string TimeText(const linuxport::WallTime& t) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", t.year, t.month, t.day, t.hours, t.minutes,
                t.seconds);
  return buf;
}

// /etc/machine-id, the PC's identity, as 32 hexadecimal digits; none when it
// is absent or holds anything else.
std::optional<std::string> MachineId(linuxport::Os& os) {
  std::string text;
  if (linuxport::ReadText(os, "/etc/machine-id", text) != 0) return std::nullopt;
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  // Only exactly 32 lower-case hex digits pass. Upper-case digits or any other text give no ID,
  // which is written as null.
  if (text.size() != 32 || text.find_first_not_of("0123456789abcdef") != std::string::npos) return std::nullopt;
  return text;
}

std::string Path(const std::string& dir) { return dir + "/" + HistoryFileName; }

// The file's bytes; empty when there is none yet.
std::optional<std::string> ReadHistory(linuxport::Os& os, const std::string& dir, std::string& text) {
  std::vector<std::uint8_t> bytes;
  linuxport::FileStatus st;
  // Only a missing file counts as an empty history. Any other Stat result falls through to
  // ReadWholeFile, which reports its own error.
  if (os.Stat(Path(dir), st, false) == -ENOENT) {
    text.clear();
    return std::nullopt;
  }
  // The read is capped at MaxHistoryBytes (16 MiB). The error text is returned as is, for the
  // caller to prefix.
  if (auto e = linuxport::ReadWholeFile(os, Path(dir), MaxHistoryBytes, bytes)) return e;
  text.assign(bytes.begin(), bytes.end());
  return std::nullopt;
}

// Strings print bare, null prints as a dash, and numbers and other values print in their JSON
// form.
std::string Cell(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "-";
  return v.dump();
}

// The runs of the history text, one JSON object a line; a line that is not
// one is left out, and said on `err` with its number.
Json HistoryRuns(const std::string& text, const std::string& dir, std::FILE* err) {
  Json runs = Json::array();
  std::size_t line_no = 0;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t nl = text.find('\n', at);
    const std::string line = text.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
    // Moves past the newline. A last line without one ends the loop at the end of the text.
    at = nl == std::string::npos ? text.size() : nl + 1;
    // Blank lines are counted too, so the number reported on err matches the line in the file.
    ++line_no;
    if (line.empty()) continue;
    // Parsing without exceptions: bad input yields a discarded value instead of throwing.
    Json j = Json::parse(line, nullptr, false);
    if (j.is_discarded() || !j.is_object()) {
      std::fprintf(err, "bbflash: %s line %zu is not a JSON object: left out.\n", Path(dir).c_str(), line_no);
      continue;
    }
    runs.push_back(std::move(j));
  }
  return runs;
}

// The runs as a table, one line each, a dash for a field a run does not have.
void PrintHistoryTable(const Json& runs, const std::string& dir, std::FILE* out) {
  if (runs.empty()) {
    std::fprintf(out, "No run is recorded in %s.\n", Path(dir).c_str());
    return;
  }
  std::fprintf(out, "%-19s  %-12s  %-6s  %-7s  %-12s  %-14s  %-14s  %-18s  %s\n", "TIME", "SLOT", "DEVICE", "KIND",
               "PART", "BIOS BEFORE", "BIOS AFTER", "OUTCOME", "BACKUP");
  for (const Json& r : runs) {
    // A missing key and a null value both print as a dash.
    const auto field = [&r](const char* key) { return r.contains(key) ? Cell(r[key]) : std::string("-"); };
    std::fprintf(out, "%-19s  %-12s  %-6s  %-7s  %-12s  %-14s  %-14s  %-18s  %s\n", field("time").c_str(),
                 field("slot").c_str(), field("device_id").c_str(), field("kind").c_str(), field("part").c_str(),
                 field("bios_before").c_str(), field("bios_after").c_str(), field("outcome").c_str(),
                 field("backup").c_str());
  }
}

}  // namespace

std::string HistoryLine(const RunRecord& run, const AdapterRun& a, const std::string& time,
                        const std::optional<std::string>& pc) {
  Json j;
  j["time"] = time;
  j["pc"] = OrNull(pc);
  j["program"] = "bbflash";
  j["kind"] = run.kind;
  j["slot"] = a.slot;
  j["vendor_id"] = common::HexNumber(a.vendor_id, 4);
  j["device_id"] = common::HexNumber(a.device_id, 4);
  j["subsystem"] = common::HexNumber(a.subsystem, 8);
  j["part"] = OrNull(a.part);
  j["bios_before"] = OrNull(a.bios_before);
  j["bios_after"] = OrNull(a.bios_after);
  j["sha256_before"] = OrNull(a.sha256_before);
  j["sha256_after"] = OrNull(a.sha256_after);
  // The file is null for the carried image, and an empty hash is also written as null.
  j["image"] = {{"file", OrNull(run.image_file)}, {"sha256", run.image_sha256.empty() ? Json(nullptr) : Json(run.image_sha256)}};
  j["outcome"] = run.outcome;
  j["reason"] = run.reason;
  j["exit_status"] = OrNull(run.exit_status);
  j["backup"] = OrNull(a.backup);
  // Dumps on one line with no indent. Invalid UTF-8 in any string is replaced instead of throwing.
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

History::History(linuxport::Os& os, std::string dir) : os_(os), dir_(std::move(dir)) {}

std::optional<std::string> History::Open() {
  if (auto e = ReadHistory(os_, dir_, earlier_)) return "the history " + *e;
  if (!earlier_.empty() && earlier_.back() != '\n') earlier_ += '\n';  // a line cut short stays a line of its own
  // Time and PC are taken once at Open, so the "interrupted" line and the final line of a run
  // carry the same time.
  time_ = TimeText(os_.LocalTime());
  pc_ = MachineId(os_);
  open_ = true;
  return std::nullopt;
}

std::optional<std::string> History::Write(const RunRecord& run) {
  if (!open_) return std::string("the history was not read");
  // Each Write starts from the bytes read at Open, so the end of the run overwrites its own
  // "interrupted" lines instead of appending after them.
  std::string text = earlier_;
  for (const AdapterRun& a : run.adapters) text += HistoryLine(run, a, time_, pc_) + "\n";
  common::AtomicWrite w;
  w.dir = dir_;
  w.name = HistoryFileName;
  w.replace = true;
  // The existing file is replaced, and mode 0600 leaves it readable and writable by its owner
  // only.
  w.mode = 0600;
  linuxport::OsFileCalls calls(os_);
  if (auto f = common::WriteFileAtomically(calls, w, text)) return "the history " + Path(dir_) + " " + common::Describe(*f);
  return std::nullopt;
}

int PrintHistory(linuxport::Os& os, const std::string& dir, bool json, std::FILE* out, std::FILE* err) {
  std::string text;
  if (auto e = ReadHistory(os, dir, text)) {
    std::fprintf(err, "bbflash: the history %s.\n", e->c_str());
    // An unreadable history file ends the command with status 2. A file that is read but holds bad
    // lines still gives 0.
    return 2;
  }
  Json runs = HistoryRuns(text, dir, err);
  if (json) {
    Json doc;
    doc["file"] = Path(dir);
    doc["runs"] = std::move(runs);
    std::fprintf(out, "%s\n", doc.dump(-1, ' ', false, Json::error_handler_t::replace).c_str());
    return 0;
  }
  PrintHistoryTable(runs, dir, out);
  return 0;
}

}  // namespace bbflash::linuxapp
