#include "sim/board_twin.h"

#include <cinttypes>
#include <cstdio>

#include "sim/board_wiring.h"
#include "sim/part_catalogue.h"
#include "common/text.h"

namespace bbflash::sim {
namespace {

// The catalogue part a board's updater-side identity names: a parallel part by
// its ID; a serial one by the strap's command family, its erase and its size.
const PartSpec* PartFor(const BoardAsFound& b) {
  const bool controller = b.strap == 7 || b.strap == 10 || b.strap == 15;
  const std::uint8_t erase = b.strap == 5 || b.strap == 9 ? 0x62 : 0xC7;
  for (const PartSpec& p : Catalogue()) {
    if (!b.serial) {
      if ((p.kind == PartKind::ParallelPage || p.kind == PartKind::ParallelByte) && p.id == b.part_id) return &p;
      continue;
    }
    if (controller && p.kind == PartKind::SerialController) {
      // The strap names the part: 10 the AT45DB011, 7 and 15 the NexFlash parts.
      if ((b.strap == 10) == (p.name == "AT45DB011") && (b.strap != 7 || p.name == "NEXFLASH")) return &p;
    }
    // The part of the later data sheets: a board cannot tell its part's edition.
    if (!controller && p.kind == PartKind::SerialOpcode && p.erase_opcode == erase && p.size == b.part_size &&
        p.name.find('-') == std::string_view::npos) {
      return &p;
    }
  }
  return nullptr;
}

// One [[adapter]] table of a machine file: the board as found, its part, and
// the file that holds the part's array.
std::string AdapterBlock(const BoardAsFound& b, const PartSpec& part, const std::string& contents_file) {
  std::string m = "[[adapter]]\n";
  m += "bus = " + std::to_string(b.bus) + "\n";
  m += "device = " + std::to_string(b.device) + "\n";
  m += "vendor_id = " + common::HexNumber(b.vendor_id, 4) + "\n";
  m += "device_id = " + common::HexNumber(b.device_id, 4) + "\n";
  m += "revision = " + common::HexNumber(b.revision, 2) + "\n";
  m += "subsystem = " + common::HexNumber(b.subsystem, 8) + "\n";
  m += "command = " + common::HexNumber(b.command, 4) + "\n";
  // BARs as the board held them; one the simulated PC cannot place (unset,
  // or past 4 GiB) is left to its defaults.
  const std::uint32_t masks[3] = {0xFFFFFFF0u, 0xFFFFFFFCu, 0xFFFFFFF0u};
  for (int i = 0; i < 3; ++i) {
    const std::uint32_t v = b.bars[static_cast<std::size_t>(i)] & masks[i];
    if (v != 0) m += "bar" + std::to_string(i) + " = " + common::HexNumber(v, 8) + "\n";
  }
  if ((b.rom_base & 0xFFFFF800u) != 0) m += "rom_base = " + common::HexNumber(b.rom_base & 0xFFFFF800u, 8) + "\n";
  m += "strap = " + std::to_string(b.strap) + "\n";
  m += std::string("wiring = \"") + (b.permuted ? "permuted" : "straight") + "\"\n";
  m += "flash = \"" + std::string(part.name) + "\"\n";
  m += "contents = \"" + contents_file + "\"\n";
  return m;
}

}  // namespace

std::optional<std::string> MakePcMachine(const std::vector<PcBoard>& boards, bool restart_returns, std::string* why) {
  std::string m = "# The PC as its backup found it, every adapter of the maker: bbflash-sim --machine FILE rehearses "
                  "the update on it.\n";
  m += "key_at_ms = 0\n";
  if (restart_returns) m += "restart = \"returns\"\n";
  for (const PcBoard& pc : boards) {
    const PartSpec* part = PartFor(pc.board);
    if (part == nullptr) {
      *why = "the simulated PC has no part for the board at 0000:" + common::HexNumber(pc.board.bus, 2).substr(2) + ":" +
             common::HexNumber(pc.board.device, 2).substr(2) + ".0";
      return std::nullopt;
    }
    m += '\n';  // in two steps: gcc 12 at -O3 warns of a false overlap in the chained concatenation
    m += AdapterBlock(pc.board, *part, pc.contents_file);
  }
  return m;
}

std::optional<Twin> MakeTwin(const BoardAsFound& b, const std::string& contents_file, std::string* why) {
  const PartSpec* part = PartFor(b);
  if (part == nullptr) {
    *why = "the simulated PC has no part for it";
    return std::nullopt;
  }
  if (b.window.empty() || part->size > b.window.size()) {
    *why = "its ROM window shows less than the whole part";
    return std::nullopt;
  }
  Twin t;
  // Window offset w shows the part's byte at PartAddress(w) through the data
  // lines; a part smaller than the window shows itself again above its size.
  const BoardWiring wiring = BoardWiring::For(b.permuted ? Wiring::Permuted : Wiring::Straight);
  t.contents.assign(part->size, 0xFF);
  for (std::uint32_t w = 0; w < b.window.size(); ++w) {
    const std::uint32_t a = wiring.PartAddress(w) & (part->size - 1);
    t.contents[a] = wiring.PartData(b.window[w]);
  }

  std::string m;
  m += "# The twin of the board at 0000:" + common::HexNumber(b.bus, 2).substr(2) + ":" + common::HexNumber(b.device, 2).substr(2) +
       ".0 as its backup found it: bbflash-sim --machine FILE rehearses the update on it.\n";
  m += "key_at_ms = 0\n\n";
  m += AdapterBlock(b, *part, contents_file);
  t.machine = std::move(m);
  return t;
}

}  // namespace bbflash::sim
