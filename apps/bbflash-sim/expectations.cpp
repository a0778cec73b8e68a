/*
 * Reads an expected.toml, checks its shape and its fit to the machine, and compares a finished run
 * against it. LoadExpectations reads the file under a size cap, parses it as TOML and runs
 * ExpectationProblems, putting the path in front of each text. ExpectationsOutsideMachine adds the
 * mistakes that need each adapter's part size. CheckExpectations then lists every difference
 * between the run and the table. The comparison quietly skips keys that are not indexes and values
 * of the wrong type, so only the problem checks report those.
 */
#include "bbflash-sim/expectations.h"

#include <algorithm>
#include <sstream>

#include "sim/file_read.h"
#include "common/sha256.h"

namespace bbflash::simrun {
namespace {

// "adapter" is listed so EndingProblems does not call the [adapter.N] tables an unknown key.
constexpr std::string_view TopKeys[] = {"ended", "exit_status", "outcome", "adapter"};
// These must match the names CounterNamed answers to.
constexpr std::string_view CounterKeys[] = {"pages_programmed", "bytes_programmed", "erases", "commands_ignored"};
// A 1 MiB cap on the file, passed to ReadRegularFile.
constexpr std::size_t MaxExpectationBytes = 1u << 20;

// Lower-case hex with a 0x prefix: 4096 gives "0x1000".
std::string Hex(std::size_t v) {
  std::ostringstream s;
  s << "0x" << std::hex << v;
  return s.str();
}

template <std::size_t N>
bool OneOf(std::string_view key, const std::string_view (&keys)[N]) {
  return std::find(std::begin(keys), std::end(keys), key) != std::end(keys);
}

// Compares against the printed name of each of the six endings, so the file's spellings follow
// EndedName.
bool IsEnded(std::string_view s) {
  for (const Ended e : {Ended::Exit, Ended::Restart, Ended::Hang, Ended::PowerLoss, Ended::WaitingForKey,
                        Ended::Interrupted}) {
    if (s == EndedName(e)) return true;
  }
  return false;
}

bool IsOutcome(std::string_view s) {
  for (const Outcome o : {Outcome::Written, Outcome::AlreadyProgrammed, Outcome::Failed, Outcome::Refused,
                          Outcome::NotFound, Outcome::Interrupted}) {
    if (s == OutcomeName(o)) return true;
  }
  return false;
}

// One to three decimal digits, with no sign or space, so the std::stoul calls on these keys cannot
// throw. "007" passes and reads as 7; "1000" is rejected.
bool IsIndex(std::string_view s) {
  return !s.empty() && s.size() <= 3 && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// [[start, end], ...] with non-negative integers; nullopt when malformed.
std::optional<std::vector<std::pair<std::size_t, std::size_t>>> Ranges(const toml::node& value) {
  // One malformed entry fails the whole array. An empty array gives an empty list, which is valid.
  // Start after end is not checked here; AdapterKeyProblems does that.
  const toml::array* ranges = value.as_array();
  if (ranges == nullptr) return std::nullopt;
  std::vector<std::pair<std::size_t, std::size_t>> out;
  for (const toml::node& r : *ranges) {
    const toml::array* pair = r.as_array();
    if (pair == nullptr || pair->size() != 2) return std::nullopt;
    const auto a = (*pair)[0].value<std::int64_t>();
    const auto b = (*pair)[1].value<std::int64_t>();
    if (!a || !b || *a < 0 || *b < 0) return std::nullopt;
    // The casts follow the sign check, so no negative value wraps.
    out.emplace_back(static_cast<std::size_t>(*a), static_cast<std::size_t>(*b));
  }
  return out;
}

}  // namespace

// The range is half-open, so start equal to end compares nothing and yields empty. Bounds are
// checked against both arrays. Only the first differing offset is reported: "offset 0x3 was 0x12
// and is now 0xff".
std::string UnchangedMismatch(const Bytes& before, const Bytes& after, std::size_t start, std::size_t end) {
  if (start > end || end > before.size() || end > after.size()) {
    return "range [" + Hex(start) + ", " + Hex(end) + ") is not inside the part (" + Hex(after.size()) + " bytes)";
  }
  for (std::size_t i = start; i < end; ++i) {
    if (before[i] != after[i]) {
      return "offset " + Hex(i) + " was " + Hex(before[i]) + " and is now " + Hex(after[i]);
    }
  }
  return {};
}

// Past the payload's end the expected byte is 0xFF, and payload bytes beyond n are not looked at.
// A 3-byte payload with n 5 needs offsets 3 and 4 to hold 0xFF; n 0 always matches.
std::string PaddedPayloadMismatch(std::span<const std::uint8_t> payload, const Bytes& after, std::size_t n) {
  if (n > after.size()) return Hex(n) + " bytes asked of a part of " + Hex(after.size());
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint8_t want = i < payload.size() ? payload[i] : std::uint8_t{0xFF};
    if (after[i] != want) return "offset " + Hex(i) + " holds " + Hex(after[i]) + ", not " + Hex(want);
  }
  return {};
}

namespace {

// "LINE: " for a mistake at a place in the file.
std::string AtLine(const toml::node& n) { return std::to_string(n.source().begin.line) + ": "; }

// The keys outside [adapter.N]: ended (required), exit_status, outcome.
void EndingProblems(const toml::table& expected, std::vector<std::string>& p) {
  for (auto&& [k, v] : expected) {
    if (!OneOf(k.str(), TopKeys)) p.push_back(AtLine(v) + "unknown key " + std::string(k.str()));
  }
  const auto ended = expected["ended"].value<std::string>();
  if (!ended) {
    p.emplace_back("ended is required (a string)");
  } else if (!IsEnded(*ended)) {
    p.push_back(AtLine(*expected.get("ended")) + "ended: no such ending \"" + *ended + "\"");
  }
  if (expected.contains("exit_status") && !expected["exit_status"].is_integer()) {
    p.push_back(AtLine(*expected.get("exit_status")) + "exit_status: an integer");
  }
  // An exit must say its status.
  if (ended && *ended == "exit" && !expected.contains("exit_status")) p.emplace_back("an exit needs exit_status");
  // outcome is optional, but when present it must be a string naming an outcome.
  if (expected.contains("outcome")) {
    const auto outcome = expected["outcome"].value<std::string>();
    if (!outcome || !IsOutcome(*outcome)) {
      p.push_back(AtLine(*expected.get("outcome")) +
                  "outcome: one of written, already-programmed, failed, refused, not-found, interrupted");
    }
  }
}

// What is wrong with one key of an [adapter.N] table (`key` its full name),
// each mistake after `here`, its line.
void AdapterKeyProblems(std::string_view field, const std::string& key, const toml::node& value,
                        const std::string& here, std::vector<std::string>& p) {
  if (field == "flash_sha256") {
    const auto sha = value.value<std::string>();
    // Only lower-case digits pass, so an upper-case SHA-256 is reported.
    const bool hex = sha && sha->size() == 64 && std::all_of(sha->begin(), sha->end(), [](char c) {
      return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    });
    if (!hex) p.push_back(here + key + ": a SHA-256 in 64 lower-case hexadecimal digits");
  } else if (field == "unchanged") {
    const auto ranges = Ranges(value);
    // A malformed array gives one message and stops. Otherwise each reversed pair is reported;
    // equal ends are allowed.
    if (!ranges) {
      p.push_back(here + key + ": an array of [start, end] pairs of non-negative integers");
      return;
    }
    for (const auto& [a, b] : *ranges) {
      if (a > b) p.push_back(here + key + ": range [" + Hex(a) + ", " + Hex(b) + ") ends before it starts");
    }
  } else if (field == "payload_padded_to" || OneOf(field, CounterKeys)) {
    const auto n = value.value<std::int64_t>();
    if (!n || *n < 0) p.push_back(here + key + ": a non-negative integer");
  } else {
    // Any other key, such as a misspelt counter, is reported with its full name.
    p.push_back(here + "unknown key " + key);
  }
}

// The [adapter.N] tables: an index each, and the keys they may hold.
void AdapterProblems(const toml::node& node, std::vector<std::string>& p) {
  const toml::table* adapters = node.as_table();
  if (adapters == nullptr) {
    p.push_back(AtLine(node) + "adapter: a table of adapter indexes ([adapter.0])");
    return;
  }
  for (auto&& [k, v] : *adapters) {
    const std::string at = "adapter." + std::string(k.str());
    // A non-index key is reported but still checked for being a table and for its keys.
    if (!IsIndex(k.str())) p.push_back(AtLine(v) + at + ": not an adapter index");
    const toml::table* want = v.as_table();
    if (want == nullptr) {
      p.push_back(AtLine(v) + at + " must be a table");
      continue;
    }
    for (auto&& [f, value] : *want) {
      AdapterKeyProblems(f.str(), at + "." + std::string(f.str()), value, AtLine(value), p);
    }
  }
}

}  // namespace

std::vector<std::string> ExpectationProblems(const toml::table& expected) {
  std::vector<std::string> p;
  EndingProblems(expected, p);
  // The adapter section is optional.
  if (const toml::node* adapters = expected.get("adapter")) AdapterProblems(*adapters, p);
  return p;
}

Expectations LoadExpectations(const std::filesystem::path& path) {
  Expectations e;
  const sim::ReadResult read = sim::ReadRegularFile(path, MaxExpectationBytes);
  // An unreadable file gives one problem and leaves the table empty.
  if (read.problem) {
    e.problems.push_back(path.string() + ": " + *read.problem);
    return e;
  }
  try {
    e.table = toml::parse(std::string_view(reinterpret_cast<const char*>(read.bytes.data()), read.bytes.size()),
                          path.string());
  } catch (const toml::parse_error& err) {
    std::ostringstream msg;
    msg << path.string() << ':' << err.source().begin.line << ": " << err.description();
    e.problems.push_back(msg.str());
    return e;
  }
  for (const std::string& p : ExpectationProblems(e.table)) {
    // Texts from AtLine begin with their line number, giving "path:12: ..."; the others read
    // "path: ended is required ...".
    const bool lined = !p.empty() && p[0] >= '0' && p[0] <= '9';
    e.problems.push_back(path.string() + (lined ? ":" : ": ") + p);
  }
  return e;
}

std::vector<std::string> ExpectationsOutsideMachine(const Expectations& e, const std::filesystem::path& path,
                                                   const std::vector<std::size_t>& part_sizes) {
  std::vector<std::string> p;
  const toml::table* adapters = e.table["adapter"].as_table();
  if (adapters == nullptr) return p;
  for (auto&& [k, v] : *adapters) {
    const std::string at = "adapter." + std::string(k.str());
    // Built before the index check, so non-index keys (already reported by ExpectationProblems)
    // cost a string and are then skipped.
    const std::string line = path.string() + ":" + std::to_string(v.source().begin.line) + ": ";
    if (!IsIndex(k.str())) continue;
    const auto index = static_cast<std::size_t>(std::stoul(std::string(k.str())));
    // An index past the machine's adapters is reported once, and its keys are not checked.
    if (index >= part_sizes.size()) {
      p.push_back(line + at + ": the machine has " + std::to_string(part_sizes.size()) + " adapters");
      continue;
    }
    const std::size_t size = part_sizes[index];
    const toml::table* want = v.as_table();
    if (want == nullptr) continue;
    for (auto&& [f, value] : *want) {
      const std::string here = path.string() + ":" + std::to_string(value.source().begin.line) + ": " + at + "." +
                               std::string(f.str()) + ": ";
      if (f.str() == "unchanged") {
        for (const auto& [a, b] : Ranges(value).value_or(std::vector<std::pair<std::size_t, std::size_t>>{})) {
          // Only the end is compared with the part size, since reversed ranges are reported
          // elsewhere. An adapter without a part has size 0, so any range ending past 0 is
          // reported.
          if (b > size) p.push_back(here + "range [" + Hex(a) + ", " + Hex(b) + ") goes past the part (" + Hex(size) + " bytes)");
        }
      } else if (f.str() == "payload_padded_to") {
        const auto n = value.value<std::int64_t>();
        // Zero and negative lengths are never reported here.
        if (n && *n > 0 && static_cast<std::size_t>(*n) > size) {
          p.push_back(here + Hex(static_cast<std::size_t>(*n)) + " bytes, more than the part holds (" + Hex(size) + ")");
        }
      }
    }
  }
  return p;
}

namespace {

// How the run ended against ended, exit_status and outcome.
void EndingDifferences(const toml::table& expected, const RunOutcome& run, std::vector<std::string>& d) {
  if (const auto ended = expected["ended"].value<std::string>(); ended && *ended != EndedName(run.ended)) {
    d.push_back("ended: \"" + std::string(EndedName(run.ended)) + "\", expected \"" + *ended + "\"");
  }
  if (const auto status = expected["exit_status"].value<std::int64_t>()) {
    if (!run.exit_status) {
      // An expected status with no status from the run is its own difference.
      d.push_back("exit_status: the updater did not return, expected " + std::to_string(*status));
    } else if (*run.exit_status != *status) {
      d.push_back("exit_status: " + std::to_string(*run.exit_status) + ", expected " + std::to_string(*status));
    }
  }
  if (const auto outcome = expected["outcome"].value<std::string>(); outcome && *outcome != OutcomeName(run.outcome)) {
    // The run's reason is added to explain the outcome that was actually reached.
    d.push_back("outcome: \"" + std::string(OutcomeName(run.outcome)) + "\" (" + run.reason + "), expected \"" +
                *outcome + "\"");
  }
}

// The part's counter a key names; nullopt for a key that is not a counter.
std::optional<std::uint64_t> CounterNamed(std::string_view key, const sim::FlashCounters& c) {
  if (key == "pages_programmed") return c.pages_programmed;
  if (key == "bytes_programmed") return c.bytes_programmed;
  if (key == "erases") return c.erases;
  if (key == "commands_ignored") return c.commands_ignored;
  return std::nullopt;
}

// What the part at the end of the run holds, against what one key of
// [adapter.N] says (`at` names the adapter, `was` its array at the start).
void AdapterKeyDifferences(const std::string& at, std::string_view key, const toml::node& value, const AdapterEnd& end,
                           const Bytes& was, std::span<const std::uint8_t> payload, std::vector<std::string>& d) {
  if (key == "flash_sha256") {
    // With no part, the text can never equal a valid digest, so any flash_sha256 on a part-less
    // adapter is a difference. A value that is not a string compares as "?".
    const std::string sha = end.flash ? common::Sha256Hex(end.contents) : std::string("(no flash part)");
    if (sha != value.value<std::string>().value_or("?")) {
      d.push_back(at + ": flash_sha256 " + sha + ", expected " + value.value<std::string>().value_or("?"));
    }
    return;
  }
  if (key == "unchanged") {
    // Malformed ranges become an empty list, and nothing is checked.
    for (const auto& [a, b] : Ranges(value).value_or(std::vector<std::pair<std::size_t, std::size_t>>{})) {
      if (const std::string m = UnchangedMismatch(was, end.contents, a, b); !m.empty()) {
        d.push_back(at + ": range [" + Hex(a) + ", " + Hex(b) + ") changed: " + m);
      }
    }
    return;
  }
  // Every remaining key must be a non-negative integer; anything else is skipped without a word.
  // An unknown key gets nullopt from CounterNamed and adds nothing.
  const auto n = value.value<std::int64_t>();
  if (!n || *n < 0) return;
  const auto want_n = static_cast<std::uint64_t>(*n);
  if (key == "payload_padded_to") {
    if (const std::string m = PaddedPayloadMismatch(payload, end.contents, static_cast<std::size_t>(want_n)); !m.empty()) {
      d.push_back(at + ": not the image followed by 0xFF up to " + Hex(want_n) + ": " + m);
    }
  } else if (const auto got = CounterNamed(key, end.counters); got && *got != want_n) {
    d.push_back(at + ": " + std::string(key) + " " + std::to_string(*got) + ", expected " + std::to_string(want_n));
  }
}

}  // namespace

std::vector<std::string> CheckExpectations(const toml::table& expected, const RunOutcome& run,
                                           const std::vector<Bytes>& before, std::span<const std::uint8_t> payload) {
  std::vector<std::string> d;
  EndingDifferences(expected, run, d);
  const toml::table* adapters = expected["adapter"].as_table();
  if (adapters == nullptr) return d;
  for (auto&& [k, v] : *adapters) {
    if (!IsIndex(k.str())) continue;
    const std::size_t index = std::stoul(std::string(k.str()));
    const std::string at = "adapter " + std::to_string(index);
    // Indexes past the run's adapters are reported rather than read.
    if (index >= run.adapters.size()) {
      d.push_back(at + ": the machine has no such adapter");
      continue;
    }
    const toml::table* want = v.as_table();
    if (want == nullptr) continue;
    // A static empty array stands in when `before` has no entry for the index. A non-empty
    // unchanged range then reports that it is not inside the part.
    static const Bytes none;
    const Bytes& was = index < before.size() ? before[index] : none;
    for (auto&& [key, value] : *want) {
      AdapterKeyDifferences(at, key.str(), value, run.adapters[index], was, payload, d);
    }
  }
  return d;
}

}  // namespace bbflash::simrun
