/*
 * Turns the text of a TOML machine file into a MachineConfig, refusing a bad file with a
 * MachineFileError that names the file, the line and the dotted key. Parse first runs LibraryTrap
 * over the raw text, so that input the parser is known to mishandle never reaches it. It then
 * parses the text and walks the root keys. The adapter and pci tables go through ReadAdapter and
 * ReadPci, which use a Reader for typed, range-checked values. Checks that involve several keys,
 * or several entries, run after their loop, so the order in which keys are visited never changes
 * the result. Relative file names are resolved against the machine file's own directory.
 */
#include "sim/machine_file.h"

#include <algorithm>
#include <cstdio>
#include <initializer_list>
#include <set>
#include <sstream>

#include <toml++/toml.h>

#include "sim/dos_time.h"
#include "sim/file_read.h"
#include "sim/part_catalogue.h"

namespace bbflash::sim {
namespace {

// 0x20000 bytes is 128 KiB. It bounds register offsets and write_gate, and it matches the stride
// of DefaultRegisterBar, so the default register blocks of neighbouring adapters never overlap.
constexpr std::uint32_t RegisterBlockSize = 0x20000;

// Holds the file name for messages. Every accessor either returns a value of the wanted type or
// throws, so callers need no error paths of their own.
class Reader {
 public:
  explicit Reader(std::string file) : file_(std::move(file)) {}

  // Throws a message such as "pc.toml:12: adapter[0].bus: expected an integer". Because it is
  // [[noreturn]], callers can go on after a failed check as if it had passed, for example
  // dereferencing a pointer just found to be null.
  [[noreturn]] void Fail(const toml::source_region& where, std::string_view key, std::string_view what) const {
    std::ostringstream msg;
    msg << file_ << ':' << where.begin.line << ": " << key << ": " << what;
    throw MachineFileError(msg.str());
  }

  // Every key of `table` must be one of `known`.
  void OnlyKeys(const toml::table& table, std::string_view prefix, std::initializer_list<std::string_view> known) const {
    for (auto&& [k, v] : table) {
      // An unknown key is refused rather than ignored, so a misspelt key cannot silently leave a
      // default in place.
      if (std::find(known.begin(), known.end(), k.str()) == known.end()) {
        Fail(k.source(), Join(prefix, k.str()), "unknown key");
      }
    }
  }

  // Join("", "clock") gives "clock", and Join("adapter[0]", "bus") gives "adapter[0].bus".
  static std::string Join(std::string_view prefix, std::string_view key) {
    std::string s(prefix);
    if (!s.empty()) s += '.';
    s += key;
    return s;
  }

  // Both bounds are inclusive. With bounds 0 to 31, the value 40 fails with "value 40 out of range
  // (0 to 31)".
  std::int64_t Int(const toml::node& n, std::string_view key, std::int64_t lo, std::int64_t hi) const {
    const auto* i = n.as_integer();
    if (i == nullptr) Fail(n.source(), key, "expected an integer");
    const std::int64_t v = i->get();
    if (v < lo || v > hi) {
      char range[96];
      std::snprintf(range, sizeof range, "value %lld out of range (%lld to %lld)", static_cast<long long>(v),
                    static_cast<long long>(lo), static_cast<long long>(hi));
      Fail(n.source(), key, range);
    }
    return v;
  }

  bool Bool(const toml::node& n, std::string_view key) const {
    const auto* b = n.as_boolean();
    if (b == nullptr) Fail(n.source(), key, "expected true or false");
    return b->get();
  }

  std::string Str(const toml::node& n, std::string_view key) const {
    const auto* s = n.as_string();
    if (s == nullptr) Fail(n.source(), key, "expected a string");
    return s->get();
  }

  const toml::table& Table(const toml::node& n, std::string_view key) const {
    const auto* t = n.as_table();
    if (t == nullptr) Fail(n.source(), key, "expected a table");
    return *t;
  }

  const toml::array& Array(const toml::node& n, std::string_view key) const {
    const auto* a = n.as_array();
    if (a == nullptr) Fail(n.source(), key, "expected an array");
    return *a;
  }

  const std::string& file() const { return file_; }

 private:
  std::string file_;
};

// Every caller range-checks the value through Reader::Int first, so this cast never wraps.
template <class T>
T Narrow(std::int64_t v) {
  return static_cast<T>(v);
}

constexpr std::int64_t U8 = 0xFF;
constexpr std::int64_t U16 = 0xFFFF;
constexpr std::int64_t U32 = 0xFFFFFFFF;
// The bound for key_at_ms and power_loss_at_ms, in milliseconds.
constexpr std::int64_t MaxMs = std::int64_t{1} << 40;  // far beyond any run

// Indexed("adapter", 2) gives "adapter[2]", the prefix for that entry's keys in messages.
std::string Indexed(std::string_view name, std::size_t i) { return std::string(name) + "[" + std::to_string(i) + "]"; }

DosDateTime ParseStart(const Reader& r, const toml::node& n, std::string_view key) {
  // The only accepted form is "YYYY-MM-DD HH:MM:SS.hh", for example "2026-01-05 09:00:00.00".
  const std::string s = r.Str(n, key);
  unsigned y = 0, mo = 0, d = 0, h = 0, mi = 0, se = 0, hu = 0;
  char tail = 0;
  const int got = std::sscanf(s.c_str(), "%4u-%2u-%2u %2u:%2u:%2u.%2u%c", &y, &mo, &d, &h, &mi, &se, &hu, &tail);
  // sscanf must fill exactly the seven numbers and leave tail unmatched. The length of 22 also
  // rejects short fields that %2u would accept, such as "2026-1-5 9:00:00.00", which has 19
  // characters.
  if (got != 7 || s.size() != 22) r.Fail(n.source(), key, "expected \"YYYY-MM-DD HH:MM:SS.hh\"");
  if (y < 1980 || y > 2099 || !ValidDate(static_cast<int>(y), static_cast<int>(mo), static_cast<int>(d))) {
    r.Fail(n.source(), key, "not a DOS date (1980-01-01 to 2099-12-31)");
  }
  if (h > 23 || mi > 59 || se > 59 || hu > 99) r.Fail(n.source(), key, "not a time of day");
  DosDateTime t;
  t.year = static_cast<std::uint16_t>(y);
  t.month = static_cast<std::uint8_t>(mo);
  t.day = static_cast<std::uint8_t>(d);
  t.hours = static_cast<std::uint8_t>(h);
  t.minutes = static_cast<std::uint8_t>(mi);
  t.seconds = static_cast<std::uint8_t>(se);
  t.hundredths = static_cast<std::uint8_t>(hu);
  return t;
}

std::uint32_t RegisterOffset(const Reader& r, const toml::key& k, std::string_view key) {
  const std::string_view s = k.str();
  std::uint64_t v = 0;
  // The key must be "0x" followed by one to eight hex digits, so v always fits in 32 bits.
  bool ok = s.size() > 2 && s.size() <= 10 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X');
  for (std::size_t i = 2; ok && i < s.size(); ++i) {
    const char c = s[i];
    int digit = -1;
    if (c >= '0' && c <= '9') digit = c - '0';
    if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    // A bad digit clears ok, which ends the loop. Adding 0 for that digit keeps v defined until
    // the failure below.
    ok = digit >= 0;
    v = v * 16 + static_cast<std::uint64_t>(digit < 0 ? 0 : digit);
  }
  if (!ok) r.Fail(k.source(), key, "register offsets are hexadecimal, e.g. \"0x4A0\"");
  // For example, "0x4A0" (1184) passes. "0x4A2" fails because it is not a multiple of 4, and
  // "0x20000" fails because it is past the block.
  if (v >= RegisterBlockSize || v % 4 != 0) {
    r.Fail(k.source(), key, "not a 32-bit register of the 128 KiB register block");
  }
  return static_cast<std::uint32_t>(v);
}

std::vector<std::uint8_t> ReadContents(const Reader& r, const toml::node& n, std::string_view key,
                                       const std::filesystem::path& origin) {
  const std::filesystem::path name = r.Str(n, key);
  // A relative name is taken from the machine file's directory. With origin "m/pc.toml", "rom.bin"
  // becomes "m/rom.bin". An origin with no directory leaves the name as given.
  const std::filesystem::path path = name.is_absolute() ? name : origin.parent_path() / name;
  ReadResult read = ReadRegularFile(path, MaxContentsBytes);
  if (read.problem) r.Fail(n.source(), key, path.string() + " " + *read.problem);
  return std::move(read.bytes);
}

// "AT29C010A, AT49F512, ..." in catalogue order.
std::string PartNames() {
  std::string names;
  for (const PartSpec& p : Catalogue()) {
    if (!names.empty()) names += ", ";
    names += p.name;
  }
  return names;
}

// Only bus, device, vendor_id and device_id are required. The other fields keep the defaults of
// PlainPciConfig, so function defaults to 0.
PlainPciConfig ReadPci(const Reader& r, const toml::table& t, const std::string& p) {
  r.OnlyKeys(t, p, {"bus", "device", "function", "vendor_id", "device_id", "class", "revision", "command",
                    "subsystem"});
  PlainPciConfig c;
  for (std::string_view need : {"bus", "device", "vendor_id", "device_id"}) {
    if (!t.contains(need)) r.Fail(t.source(), Reader::Join(p, need), "missing");
  }
  for (auto&& [k, v] : t) {
    const std::string key = Reader::Join(p, k.str());
    const std::string_view n = k.str();
    if (n == "bus") c.bus = Narrow<std::uint8_t>(r.Int(v, key, 0, 255));
    if (n == "device") c.device = Narrow<std::uint8_t>(r.Int(v, key, 0, 31));
    if (n == "function") c.function = Narrow<std::uint8_t>(r.Int(v, key, 0, 7));
    if (n == "vendor_id") c.vendor_id = Narrow<std::uint16_t>(r.Int(v, key, 0, U16));
    if (n == "device_id") c.device_id = Narrow<std::uint16_t>(r.Int(v, key, 0, U16));
    if (n == "class") c.class_code = Narrow<std::uint32_t>(r.Int(v, key, 0, 0xFFFFFF));
    if (n == "revision") c.revision = Narrow<std::uint8_t>(r.Int(v, key, 0, U8));
    if (n == "command") c.command = Narrow<std::uint16_t>(r.Int(v, key, 0, U16));
    if (n == "subsystem") c.subsystem = Narrow<std::uint32_t>(r.Int(v, key, 0, U32));
  }
  return c;
}

// stuck_node is set to the stuck array's node. Once the flash part is known, ReadAdapter can point
// its offset check at that node.
void ReadFaults(const Reader& r, const toml::table& t, const std::string& p, AdapterConfig& c,
                const toml::node*& stuck_node) {
  r.OnlyKeys(t, p, {"hang", "stuck", "byte_load_window_us", "erase_ms", "program_us", "unprotectable", "wel_stuck",
                    "pci_read_fails"});
  for (auto&& [k, v] : t) {
    const std::string key = Reader::Join(p, k.str());
    const std::string_view n = k.str();
    if (n == "hang") c.faults.flash.hang = r.Bool(v, key);
    if (n == "unprotectable") c.faults.flash.unprotectable = r.Bool(v, key);
    if (n == "wel_stuck") c.faults.flash.wel_stuck = r.Bool(v, key);
    if (n == "pci_read_fails") c.faults.pci_read_fails = r.Bool(v, key);
    if (n == "byte_load_window_us") c.faults.flash.byte_load_window = Nanos(r.Int(v, key, 1, 1'000'000)) * Us;
    if (n == "erase_ms") c.faults.flash.erase_time = Nanos(r.Int(v, key, 1, 600'000)) * Ms;
    if (n == "program_us") c.faults.flash.program_time = Nanos(r.Int(v, key, 1, 10'000'000)) * Us;
    if (n == "stuck") {
      stuck_node = &v;
      const toml::array& a = r.Array(v, key);
      for (std::size_t i = 0; i < a.size(); ++i) {
        const std::string ik = Indexed(key, i);
        const toml::table& e = r.Table(a[i], ik);
        r.OnlyKeys(e, ik, {"offset", "mask"});
        StuckBits s;
        // Each stuck entry needs both an offset and a mask. An 8-bit mask applies to the byte at
        // that offset.
        for (std::string_view need : {"offset", "mask"}) {
          if (!e.contains(need)) r.Fail(e.source(), Reader::Join(ik, need), "missing");
        }
        s.offset = Narrow<std::uint32_t>(r.Int(*e.get("offset"), Reader::Join(ik, "offset"), 0, U32));
        s.mask = Narrow<std::uint8_t>(r.Int(*e.get("mask"), Reader::Join(ik, "mask"), 0, U8));
        c.faults.flash.stuck.push_back(s);
      }
    }
  }
}

AdapterConfig ReadAdapter(const Reader& r, const toml::table& t, const std::string& p, std::size_t index,
                          const std::filesystem::path& origin) {
  r.OnlyKeys(t, p, {"bus", "device", "vendor_id", "device_id", "revision", "class", "command", "subsystem", "bar0",
                    "bar1", "bar2", "rom_base", "strap", "flash_present", "prvid", "write_gate", "wiring", "flash",
                    "contents", "protected", "registers", "faults"});
  for (std::string_view need : {"bus", "device", "device_id"}) {
    if (!t.contains(need)) r.Fail(t.source(), Reader::Join(p, need), "missing");
  }
  // The nodes below are remembered because their checks need the flash part, and the flash key may
  // be visited after contents or faults.
  AdapterConfig c;
  const toml::node* flash_node = nullptr;
  const toml::node* contents_node = nullptr;
  const toml::node* stuck_node = nullptr;
  for (auto&& [k, v] : t) {
    const std::string key = Reader::Join(p, k.str());
    const std::string_view n = k.str();
    if (n == "bus") {
      const std::int64_t bus = r.Int(v, key, 0, 255);
      // The updater looks for its adapters on buses 0-7 only: an adapter
      // further out would never be found, and the run would say nothing of it.
      if (bus > MaxAdapterBus) {
        r.Fail(v.source(), key,
               "bus " + std::to_string(bus) + " is beyond the buses the updater scans (0 to " +
                   std::to_string(MaxAdapterBus) + "); put other functions there with [[pci]]");
      }
      c.bus = Narrow<std::uint8_t>(bus);
    }
    if (n == "device") c.device = Narrow<std::uint8_t>(r.Int(v, key, 0, 31));
    if (n == "vendor_id") c.vendor_id = Narrow<std::uint16_t>(r.Int(v, key, 0, U16));
    if (n == "device_id") c.device_id = Narrow<std::uint16_t>(r.Int(v, key, 0, U16));
    if (n == "revision") c.revision = Narrow<std::uint8_t>(r.Int(v, key, 0, U8));
    if (n == "class") c.class_code = Narrow<std::uint32_t>(r.Int(v, key, 0, 0xFFFFFF));
    if (n == "command") c.command = Narrow<std::uint16_t>(r.Int(v, key, 0, U16));
    if (n == "subsystem") c.subsystem = Narrow<std::uint32_t>(r.Int(v, key, 0, U32));
    if (n == "bar0") c.bar0 = Narrow<std::uint32_t>(r.Int(v, key, 0, U32));
    if (n == "bar1") c.bar1 = Narrow<std::uint32_t>(r.Int(v, key, 0, U32));
    if (n == "bar2") c.bar2 = Narrow<std::uint32_t>(r.Int(v, key, 0, U32));
    if (n == "rom_base") c.rom_base = Narrow<std::uint32_t>(r.Int(v, key, 0, U32));
    if (n == "strap") c.strap = Narrow<std::uint8_t>(r.Int(v, key, 0, 15));
    if (n == "flash_present") c.flash_present = r.Bool(v, key);
    if (n == "prvid") c.prvid = Narrow<std::uint8_t>(r.Int(v, key, 0, 15));
    if (n == "write_gate") {
      c.write_gate = Narrow<std::uint32_t>(r.Int(v, key, 0, RegisterBlockSize - 4));
      if (c.write_gate % 4 != 0) r.Fail(v.source(), key, "not a 32-bit register offset");
    }
    if (n == "wiring") {
      const std::string w = r.Str(v, key);
      if (w == "straight") {
        c.wiring = Wiring::Straight;
      } else if (w == "permuted") {
        c.wiring = Wiring::Permuted;
      } else {
        r.Fail(v.source(), key, "expected \"straight\" or \"permuted\"");
      }
    }
    if (n == "flash") {
      c.flash = r.Str(v, key);
      flash_node = &v;
      if (c.flash != "none" && FindPart(c.flash) == nullptr) {
        r.Fail(v.source(), key, "no part \"" + c.flash + "\" in the catalogue; the parts are: none, " + PartNames());
      }
    }
    if (n == "contents") {
      contents_node = &v;
      c.contents = ReadContents(r, v, key, origin);
      // The path is worked out again exactly as ReadContents did, and it is kept for later use.
      const std::filesystem::path name = r.Str(v, key);
      c.contents_file = name.is_absolute() ? name : origin.parent_path() / name;
    }
    if (n == "protected") c.protect = r.Bool(v, key);
    if (n == "registers") {
      const toml::table& regs = r.Table(v, key);
      for (auto&& [rk, rv] : regs) {
        // A message names a register as, for example, adapter[0].registers."0x4A0".
        const std::string regkey = key + ".\"" + std::string(rk.str()) + "\"";
        const std::uint32_t off = RegisterOffset(r, rk, regkey);
        c.registers[off] = Narrow<std::uint32_t>(r.Int(rv, regkey, 0, U32));
      }
    }
    if (n == "faults") ReadFaults(r, r.Table(v, key), key, c, stuck_node);
  }

  // The cross-key checks start here, after every key of the table has been read.
  const PartSpec* part = c.flash == "none" ? nullptr : FindPart(c.flash);
  if (contents_node != nullptr) {
    // Fail does not return, so part is non-null on the size check below.
    if (part == nullptr) r.Fail(contents_node->source(), Reader::Join(p, "contents"), "no flash part to hold it");
    // For example, a 70000-byte image against a 65536-byte part is refused, with both sizes named
    // in the message.
    if (c.contents.size() > part->size) {
      r.Fail(contents_node->source(), Reader::Join(p, "contents"),
             "image of " + std::to_string(c.contents.size()) + " bytes is larger than the " +
                 std::string(part->name) + " (" + std::to_string(part->size) + " bytes)");
    }
  }
  if (part != nullptr) {
    // Page-write parts ship with software data protection on; a byte-program part's
    // protection is fixed sectors, which a machine names on purpose.
    if (!c.protect) c.protect = part->kind == PartKind::ParallelPage;
    // Stuck offsets can only be checked against a known part. With flash = "none" they are not
    // checked.
    for (const StuckBits& s : c.faults.flash.stuck) {
      if (s.offset >= part->size) r.Fail(stuck_node->source(), Reader::Join(p, "faults.stuck"), "offset past the end of the part");
    }
  }
  (void)flash_node;
  // The defaults depend on the adapter's position in the file. Index 1 gets a frame buffer at
  // 0xD1000000, I/O at 0xC100 and registers at 0xE0020000.
  if (!c.bar0) c.bar0 = DefaultFrameBufferBar(index);
  if (!c.bar1) c.bar1 = DefaultIoBar(index);
  if (!c.bar2) c.bar2 = DefaultRegisterBar(index);
  return c;
}

// The characters of a TOML bare key. They tell whether "[" begins a table name and whether a
// date-like value begins a token.
bool BareKeyCharacter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// Checks in front of toml++ 3.3.0 (Debian 12), for two of its defects: the
// first input it mishandles on each line, as "LINE: what", or nothing.
//
// - It reaches an unreachable point when it asks whether some characters
//   outside ASCII are whitespace (the bytes CB A1 10, U+02E1, at the start of a
//   file, say), and it asks that wherever it scans a bare key or value. A
//   machine file needs no such character but in a comment, and a line that
//   starts with # is a comment to toml++ too (or text of a multi-line string,
//   which it scans for whitespace only after a backslash: so not even there may
//   such a character follow a backslash and blanks). Control characters (TOML
//   allows none but the tab, and CR before LF) are refused with them.
// - It asserts (undefined behaviour when assertions are off) when a table
//   header's "[" or "[[" is followed by anything but a key or "]" ("[~", "[" at
//   the end of a line). A line that starts with "[" must go on with a key, a
//   quote or "]" (a line of a multi-line array that starts with a nested array
//   of numbers or strings still does).
// - It asserts when an array meets "}" where a value should be ("a = [}",
//   "a = [1, }").
// - It asserts when a value of ten characters with a "-" in it (a date, to
//   the library) is followed by one blank, one digit and the end of the value
//   ("u = 1234-12-12 2,"). No machine file needs a date value.
// The line of a "}" where an array expects a value (after "[" or ",", blanks,
// line breaks and comments aside), or 0. Strings are followed on their line;
// a mistake here can only refuse a file, never let the input through.
std::size_t BraceForArrayValueLine(std::string_view text) {
  std::size_t line = 1;
  // Starting as if after a line break means a "}" at the very start of the text is not flagged.
  char last = '\n';  // the last significant character
  char quote = 0;     // inside a string opened by this quote
  bool comment = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // Strings and comments end at the line break. last is kept, so "a = [" on one line and "}" on
    // the next are still caught.
    if (c == '\n') {
      ++line;
      quote = 0;
      comment = false;
      continue;
    }
    if (comment) continue;
    if (quote != 0) {
      // Only basic strings have escapes. Skipping the escaped character keeps \" from closing the
      // string.
      if (quote == '"' && c == '\\') {
        ++i;
      } else if (c == quote) {
        quote = 0;
      }
      // After a closing quote, last is the quote itself, so a "}" after a string value is never
      // read as following "[" or ",".
      last = c;
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\r') continue;
    if (c == '#') {
      comment = true;
      continue;
    }
    if (c == '"' || c == '\'') quote = c;
    // In "a = [1, }", last is "," when "}" arrives, so that line's number is returned.
    if (c == '}' && (last == '[' || last == ',')) return line;
    last = c;
  }
  return 0;
}

std::optional<std::string> LibraryTrap(std::string_view text) {
  // This scan covers the whole text, so its finding comes before any finding of the per-line scan
  // below.
  if (const std::size_t line = BraceForArrayValueLine(text); line != 0) {
    return std::to_string(line) + ": \"}\" where an array expects a value";
  }
  const auto terminator = [](char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == ',' || c == ']' || c == '}' || c == '#';
  };
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  // A date-like value of ten characters at i, then a blank and a lone digit.
  const auto date_then_digit = [&](std::size_t i) {
    // Twelve characters are needed: ten for the value, one blank and one digit. The value must
    // start with a digit.
    if (i + 12 > text.size() || !digit(text[i])) return false;
    const std::string_view value = text.substr(i, 10);
    if (std::any_of(value.begin(), value.end(), terminator) || value.find('-') == std::string_view::npos) return false;
    // In "u = 1234-12-12 2,", the value at "1" is followed by " 2" and then ",", so it is trapped.
    // "1234-12-12 23" is not, because the digit after the blank is not alone.
    return text[i + 10] == ' ' && digit(text[i + 11]) && (i + 12 == text.size() || !digit(text[i + 12]));
  };
  std::size_t line = 1;
  bool comment = false;  // this line is a comment line
  bool blank = true;     // nothing but blanks so far on this line
  bool escape = false;   // a backslash, then nothing but blanks
  const auto at = [&](const char* what) { return std::to_string(line) + ": " + what; };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const auto u = static_cast<unsigned char>(c);
    if (c == '\n') {
      ++line;
      comment = false;
      blank = true;
      escape = false;
      continue;
    }
    // TOML allows the tab, and CR before LF. Every other control character, and DEL, is refused
    // wherever it appears, comments included.
    if ((u < 0x20 && c != '\t' && c != '\r') || u == 0x7F) return at("a control character");
    if (blank && c == '#') comment = true;
    // Only a "[" that is the first non-blank character of a line counts as a table header here. A
    // "[" after "=" is a value.
    if (blank && c == '[') {
      std::size_t j = i + 1;
      // "[[" is allowed, so array-of-tables headers such as "[[adapter]]" pass.
      if (j < text.size() && text[j] == '[') ++j;
      while (j < text.size() && (text[j] == ' ' || text[j] == '\t')) ++j;
      // The end of the text counts as the end of a line, so a final "[" with nothing after it is
      // refused.
      const char next = j < text.size() ? text[j] : '\n';
      if (!BareKeyCharacter(next) && next != '"' && next != '\'' && next != ']') {
        return at("\"[\" at the start of a line must be followed by a table name");
      }
    }
    // The check is made only where a token starts, that is, not just after a bare-key character.
    // This keeps a key or a longer value from matching partway through.
    if (!comment && (i == 0 || !BareKeyCharacter(text[i - 1])) && date_then_digit(i)) {
      return at("a date-like value followed by a lone digit");
    }
    // comment is set only when "#" is the first non-blank character of a line, so non-ASCII text
    // in a comment after a value is still refused.
    if (u > 0x7F && (!comment || escape)) {
      return at("a character outside ASCII not in a comment line (machine files are ASCII; comment lines may hold "
                "any UTF-8)");
    }
    // Blanks change neither flag, so escape stays set from a backslash until the next non-blank
    // character.
    if (c != ' ' && c != '\t') {
      blank = false;
      escape = c == '\\';
    }
  }
  return std::nullopt;
}

MachineConfig Parse(std::string_view text, const std::filesystem::path& origin) {
  const Reader r(origin.string());
  // The trap message already starts with its line number, so this gives "file:line: what", the
  // same form as the parser's own messages.
  if (const auto trap = LibraryTrap(text)) throw MachineFileError(r.file() + ':' + *trap);
  toml::table root;
  try {
    // The parser's errors are rethrown as MachineFileError, in the same "file:line: what" form.
    root = toml::parse(text, origin.string());
  } catch (const toml::parse_error& e) {
    std::ostringstream msg;
    msg << r.file() << ':' << e.source().begin.line << ": " << e.description();
    throw MachineFileError(msg.str());
  }
  r.OnlyKeys(root, "", {"privilege", "clock", "start", "key_at_ms", "restart", "max_virtual_s", "power_loss_at_ms",
                        "disk", "map_faults", "pci", "adapter"});
  MachineConfig m;
  m.file = origin;
  // Each claim is one PCI function's address, kept with its node and key so that a duplicate can
  // be reported where it was written.
  struct Claim {
    std::uint32_t address;  // bus << 8 | devfn
    const toml::node* where;
    std::string key;
  };
  std::vector<Claim> claims;
  auto claim = [&](std::uint8_t bus, std::uint8_t devfn, const toml::node& where, const std::string& key) {
    claims.push_back({std::uint32_t{bus} << 8 | devfn, &where, key});
  };
  // Keys are matched by separate ifs. TOML allows each key only once in a table, so at most one
  // branch runs per key.
  for (auto&& [k, v] : root) {
    const std::string key(k.str());
    if (key == "privilege") m.privilege = static_cast<int>(r.Int(v, key, 0, 3));
    if (key == "clock") {
      const std::string c = r.Str(v, key);
      if (c == "dos") {
        m.clock = ClockKind::Dos;
      } else if (c == "fine") {
        m.clock = ClockKind::Fine;
      } else {
        r.Fail(v.source(), key, "expected \"dos\" or \"fine\"");
      }
    }
    if (key == "start") m.start = ParseStart(r, v, key);
    if (key == "key_at_ms") m.key_at = Nanos(r.Int(v, key, 0, MaxMs)) * Ms;
    if (key == "restart") {
      const std::string s = r.Str(v, key);
      if (s == "resets") {
        m.restart = RestartKind::Resets;
      } else if (s == "returns") {
        m.restart = RestartKind::Returns;
      } else {
        r.Fail(v.source(), key, "expected \"resets\" or \"returns\"");
      }
    }
    if (key == "max_virtual_s") m.max_virtual = Nanos(r.Int(v, key, 1, 1'000'000)) * Sec;
    if (key == "power_loss_at_ms") m.power_loss_at = Nanos(r.Int(v, key, 0, MaxMs)) * Ms;
    if (key == "disk") {
      const std::string d = r.Str(v, key);
      if (d == "durable") {
        m.disk = DiskKind::Durable;
      } else if (d == "ignores-fsync") {
        m.disk = DiskKind::IgnoresFsync;
      } else {
        r.Fail(v.source(), key, "expected \"durable\" or \"ignores-fsync\"");
      }
    }
    if (key == "map_faults") {
      const toml::array& a = r.Array(v, key);
      // Each entry is range-checked separately, and its message names the entry, such as
      // "map_faults[3]".
      for (std::size_t i = 0; i < a.size(); ++i) m.map_faults.push_back(Narrow<std::uint32_t>(r.Int(a[i], Indexed(key, i), 0, U32)));
    }
    if (key == "pci") {
      const toml::array& a = r.Array(v, key);
      for (std::size_t i = 0; i < a.size(); ++i) {
        const std::string p = Indexed(key, i);
        m.pci.push_back(ReadPci(r, r.Table(a[i], p), p));
        const PlainPciConfig& c = m.pci.back();
        // devfn packs the device above the function. Device 2, function 1 gives 0x11, and on bus 1
        // the claim address is 0x111.
        claim(c.bus, static_cast<std::uint8_t>(c.device << 3 | c.function), a[i], p);
      }
    }
    if (key == "adapter") {
      const toml::array& a = r.Array(v, key);
      // The count is checked before any entry is read, so a file with too many adapters fails on
      // the array itself.
      if (a.size() > MaxAdapters) r.Fail(v.source(), key, "more than " + std::to_string(MaxAdapters) + " adapters");
      for (std::size_t i = 0; i < a.size(); ++i) {
        const std::string p = Indexed(key, i);
        m.adapters.push_back(ReadAdapter(r, r.Table(a[i], p), p, i, origin));
        const AdapterConfig& c = m.adapters.back();
        // An adapter always claims function 0 of its device.
        claim(c.bus, static_cast<std::uint8_t>(c.device << 3), a[i], p);
      }
    }
  }
  // Two functions at one address: the later one in the file is the mistake.
  std::stable_sort(claims.begin(), claims.end(), [](const Claim& a, const Claim& b) {
    return a.where->source().begin.line < b.where->source().begin.line;
  });
  std::set<std::uint32_t> taken;
  for (const Claim& c : claims) {
    if (!taken.insert(c.address).second) {
      r.Fail(c.where->source(), c.key, "another function already sits at this bus, device and function");
    }
  }
  return m;
}

}  // namespace

std::uint32_t DefaultFrameBufferBar(std::size_t index) {
  // Index 0 gives 0xD0000000 and index 2 gives 0xD2000000.
  return 0xD0000000u + static_cast<std::uint32_t>(index) * 0x01000000u;  // 16 MiB each
}
// The I/O ranges are 0x100 apart: 0xC000, 0xC100, and so on.
std::uint32_t DefaultIoBar(std::size_t index) { return 0xC000u + static_cast<std::uint32_t>(index) * 0x100u; }
std::uint32_t DefaultRegisterBar(std::size_t index) {
  return 0xE0000000u + static_cast<std::uint32_t>(index) * 0x00020000u;  // 128 KiB each
}

MachineConfig LoadMachineFile(const std::filesystem::path& path) {
  // The size cap comes from MaxMachineFileBytes. A read problem is reported together with the
  // path.
  const ReadResult read = ReadRegularFile(path, MaxMachineFileBytes);
  if (read.problem) throw MachineFileError(path.string() + ": " + *read.problem + " (a machine file is a TOML file)");
  // The file's bytes are taken as text as they are, and the path becomes the origin for messages
  // and for relative contents names.
  return Parse(std::string_view(reinterpret_cast<const char*>(read.bytes.data()), read.bytes.size()), path);
}

// Lets text that did not come from a file be parsed. origin still serves for messages and for
// resolving contents paths.
MachineConfig ParseMachineText(std::string_view text, const std::filesystem::path& origin) {
  return Parse(text, origin);
}

}  // namespace bbflash::sim
