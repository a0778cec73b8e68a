/*
 * Decides whether a configuration write, a BAR placement or a ROM decode range is allowed,
 * returning nullopt or a refusal clause. Writes reach only the command word, BAR 0 and the ROM BAR
 * and are compared against f's start-up snapshot. A changed address is then checked against every
 * memory BAR still decoding at its recorded range and against /proc/iomem, passing over PCI bridge
 * windows. f's live bytes come from the view's `now`; every other function is judged by its
 * snapshot.
 */
#include "platform/linux/whitelist.h"

#include <cinttypes>
#include <cstdio>

namespace bbflash::linuxport {
namespace {

constexpr std::uint8_t CommandOffset = 0x04;
constexpr std::uint8_t Bar0Offset = 0x10;
constexpr std::uint8_t RomOffset = 0x30;
constexpr std::uint16_t MemorySpaceBit = 0x0002;

std::string Range(std::uint64_t start, std::uint64_t end) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "0x%08" PRIX64 "-0x%08" PRIX64, start, end);
  return buf;
}

// Both ranges are inclusive: [0x1000, 0x1FFF] and [0x1FFF, 0x2FFF] overlap on one byte.
bool Overlaps(std::uint64_t a0, std::uint64_t a1, std::uint64_t b0, std::uint64_t b1) { return a0 <= b1 && b0 <= a1; }

// A prefix test; a bridge window encloses the devices behind it, so lying inside one is not a
// conflict.
bool IsBridgeWindow(const IomemEntry& e) { return e.name.rfind("PCI Bus ", 0) == 0; }

// The BAR configuration value of `g` now: f's own from `now`, the others' from their snapshot.
std::uint32_t BarNow(const WhitelistView& v, const AdapterFunction& g, int bar) {
  // BAR 2 reads the dword at 0x10 + 8 = 0x18.
  const auto off = static_cast<std::uint8_t>(Bar0Offset + 4 * bar);
  return &g == &v.f ? ConfigDword(v.now, off) : ConfigDword(g.snapshot, off);
}

// A memory BAR of a maker function that still decodes somewhere in [start, end].
std::optional<std::string> DecodingBarIn(const WhitelistView& v, std::uint64_t start, std::uint64_t end, int skip_bar) {
  for (const AdapterFunction& g : v.all) {
    for (int i = 0; i < 6; ++i) {
      const KernelResource& r = g.res[static_cast<std::size_t>(i)];
      if (!r.present() || !r.is_mem()) continue;
      // Lets f's own BAR being moved not clash with its old place; -1 skips none.
      if (&g == &v.f && i == skip_bar) continue;
      // The low four flag bits are cleared and the result is compared with the low 32 bits of the
      // recorded start, so a BAR whose register was moved elsewhere no longer claims its recorded
      // range.
      const std::uint64_t decoded = BarNow(v, g, i) & ~std::uint64_t{0xF};
      if (decoded != (r.start & 0xFFFFFFFFu)) continue;  // moved away from its record
      if (Overlaps(start, end, r.start, r.end)) {
        char buf[96];
        std::snprintf(buf, sizeof buf, "BAR %d of %s decodes at %s", i, g.name.c_str(), Range(r.start, r.end).c_str());
        return std::string(buf);
      }
    }
  }
  return std::nullopt;
}

}  // namespace

std::uint32_t ConfigDword(const ConfigBytes& c, std::uint8_t off) {
  // Little-endian: bytes 00 00 00 F0 at 0x10 give 0xF0000000.
  return static_cast<std::uint32_t>(c[off]) | static_cast<std::uint32_t>(c[off + 1u]) << 8 |
         static_cast<std::uint32_t>(c[off + 2u]) << 16 | static_cast<std::uint32_t>(c[off + 3u]) << 24;
}

std::uint16_t ConfigWord(const ConfigBytes& c, std::uint8_t off) {
  return static_cast<std::uint16_t>(c[off] | c[off + 1u] << 8);
}

std::uint64_t RomSizeOf(const AdapterFunction& f) {
  // Falls back to 128 KiB when the kernel lists no ROM.
  return f.res[6].present() ? f.res[6].size() : std::uint64_t{0x20000};
}

std::optional<std::string> RomRangeRule(const WhitelistView& v, std::uint64_t start, std::uint64_t end) {
  if (start < FirstMiB) {
    return "the ROM would decode at " + Range(start, end) + ", in the first MiB, where RAM and the legacy areas are";
  }
  if (auto bar = DecodingBarIn(v, start, end, -1)) return Range(start, end) + " is in use: " + *bar;
  for (const IomemEntry& e : v.iomem) {
    // f's own /proc/iomem entry is passed over here, though FreeRangeRule refuses on any
    // non-bridge entry.
    if (!Overlaps(start, end, e.start, e.end) || IsBridgeWindow(e) || e.name == v.f.name) continue;
    return Range(start, end) + " is in use (/proc/iomem: " + Range(e.start, e.end) + " " + e.name + ")";
  }
  return std::nullopt;
}

std::optional<std::string> FreeRangeRule(const WhitelistView& v, int bar, std::uint64_t start, std::uint64_t end) {
  if (start < FirstMiB) return Range(start, end) + " is in the first MiB, where RAM and the legacy areas are";
  if (auto other = DecodingBarIn(v, start, end, bar)) return Range(start, end) + " is not free: " + *other;
  for (const IomemEntry& e : v.iomem) {
    if (!Overlaps(start, end, e.start, e.end) || IsBridgeWindow(e)) continue;
    return Range(start, end) + " is not free (/proc/iomem: " + Range(e.start, e.end) + " " + e.name + ")";
  }
  return std::nullopt;
}

std::optional<std::string> ConfigWriteRule(const WhitelistView& v, std::uint8_t off, unsigned width,
                                           std::uint32_t value) {
  // The ROM BAR alone may be written one byte at a time.
  const bool known = (off == CommandOffset && width == 2) || (off == Bar0Offset && width == 4) ||
                     (off == RomOffset && (width == 1 || width == 4));
  if (!known) return "only the command word (0x04), BAR 0 (0x10) and the ROM BAR (0x30) are written";

  const ConfigBytes& was = v.f.snapshot;
  if (off == CommandOffset) {
    // Snapshot 0x0007 allows 0x0005 (only bit 1 differs) and refuses 0x0006.
    if ((value & ~MemorySpaceBit) != (ConfigWord(was, CommandOffset) & ~MemorySpaceBit)) {
      return "only the memory-decoding bit of the command word may change";
    }
    return std::nullopt;
  }

  if (off == Bar0Offset) {
    // Writing back the value found at start passes without a range check.
    if (value == ConfigDword(was, Bar0Offset)) return std::nullopt;
    const KernelResource& r = v.f.res[0];
    if (!r.present() || !r.is_mem()) return "the kernel records no memory BAR 0 for " + v.f.name;
    // Value 0xE000000C with a 16 MiB BAR is checked as 0xE0000000-0xE0FFFFFF.
    const std::uint64_t start = value & ~0xFu;
    return FreeRangeRule(v, 0, start, start + r.size() - 1);
  }

  // The ROM BAR: a byte write sets only the enable bit; a dword write the address too.
  const std::uint32_t rom_now = ConfigDword(v.now, RomOffset);
  // A byte write merges into the live dword: live 0xFE000000 with value 0x01 gives 0xFE000001.
  const std::uint32_t rom =
      width == 1 ? (rom_now & ~0xFFu) | (value & 0xFFu) : value;
  // Only a dword write can match the snapshot outright; a byte write always reaches the enable
  // test.
  if (width == 4 && value == ConfigDword(was, RomOffset)) return std::nullopt;
  if ((rom & RomEnable) == 0) return std::nullopt;  // the decoder stays off: nothing decodes
  // The decoded range starts at the address bits and spans RomSizeOf bytes.
  const std::uint64_t start = rom & RomAddressMask;
  return RomRangeRule(v, start, start + RomSizeOf(v.f) - 1);
}

}  // namespace bbflash::linuxport
