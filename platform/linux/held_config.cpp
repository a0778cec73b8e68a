/*
 * Turns the record of what a run holds into line-based text and back, and phrases how a function
 * now differs from that record. EncodeHeldConfig writes a header line, a "boot" line and one
 * "function" line per held function, each field after its keyword, with "-" standing for an empty
 * boot id or override. DecodeHeldConfig demands that same header, keyword order and hex values,
 * and rejects the whole record when any line fails. HeldDifferences compares the four fields one
 * by one and joins the changed ones with commas.
 */
#include "platform/linux/held_config.h"

#include <cstdio>
#include <sstream>

#include "common/text.h"

namespace bbflash::linuxport {
namespace {

constexpr const char* Header = "bbflash held configuration 1";

// An empty override reads as the bare word none, and any other value is quoted, so an override
// that is literally "none" still differs in the text: "" gives none, "none" gives "none" in
// quotes.
std::string Override(const std::string& v) { return v.empty() ? "none" : "\"" + v + "\""; }

}  // namespace

std::vector<std::uint8_t> EncodeHeldConfig(const HeldConfig& held) {
  // An empty boot id is written "-" so the line always has a word after "boot ". DecodeHeldConfig
  // maps "-" back to "".
  std::string text = std::string(Header) + "\nboot " + (held.boot.empty() ? "-" : held.boot) + "\n";
  for (const HeldFunction& f : held.functions) {
    text += "function " + f.name + " rom " + common::HexNumber(f.rom_bar, 8) + " bar0 " + common::HexNumber(f.bar0, 8) + " command " +
            common::HexNumber(f.command, 4) + " override " + (f.driver_override.empty() ? "-" : f.driver_override) + "\n";
  }
  return {text.begin(), text.end()};
}

std::optional<HeldConfig> DecodeHeldConfig(const std::vector<std::uint8_t>& bytes) {
  std::istringstream in(std::string(bytes.begin(), bytes.end()));
  std::string line;
  // Bytes that do not begin with exactly the header line are not such a record, and the caller
  // gets nullopt.
  if (!std::getline(in, line) || line != Header) return std::nullopt;
  HeldConfig held;
  if (!std::getline(in, line) || !line.starts_with("boot ")) return std::nullopt;
  held.boot = line.substr(5) == "-" ? std::string() : line.substr(5);
  std::vector<HeldFunction>& functions = held.functions;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string k1, k2, k3, k4, k5, rom, bar0, command, value;
    HeldFunction f;
    // Each function line must give the five keywords in this order, each followed by one word. A
    // missing word or a wrong keyword rejects the whole record, not just that line.
    if (!(words >> k1 >> f.name >> k2 >> rom >> k3 >> bar0 >> k4 >> command >> k5 >> value) || k1 != "function" ||
        k2 != "rom" || k3 != "bar0" || k4 != "command" || k5 != "override") {
      return std::nullopt;
    }
    // stoul throws when the text is not hex or is out of range. Any throw makes the whole record
    // unreadable.
    try {
      f.rom_bar = static_cast<std::uint32_t>(std::stoul(rom, nullptr, 16));
      f.bar0 = static_cast<std::uint32_t>(std::stoul(bar0, nullptr, 16));
      f.command = static_cast<std::uint16_t>(std::stoul(command, nullptr, 16));
    } catch (...) {
      return std::nullopt;
    }
    f.driver_override = value == "-" ? "" : value;
    functions.push_back(f);
  }
  return held;
}

std::string HeldDifferences(const HeldFunction& was, const FunctionNow& now) {
  std::string d;
  // The first phrase goes in bare, and each later one after ", ".
  const auto add = [&d](const std::string& phrase) { d += (d.empty() ? "" : ", ") + phrase; };
  if (now.rom_bar != was.rom_bar) add("the ROM BAR at " + common::HexNumber(now.rom_bar, 8) + " (was " + common::HexNumber(was.rom_bar, 8) + ")");
  if (now.bar0 != was.bar0) add("BAR 0 at " + common::HexNumber(now.bar0, 8) + " (was " + common::HexNumber(was.bar0, 8) + ")");
  if (now.command != was.command) {
    add("the command word " + common::HexNumber(now.command, 4) + " (was " + common::HexNumber(was.command, 4) + ")");
  }
  if (now.driver_override != was.driver_override) {
    add("driver_override " + Override(now.driver_override) + " (was " + Override(was.driver_override) + ")");
  }
  return d;
}

}  // namespace bbflash::linuxport
