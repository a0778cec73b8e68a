/*
 * Prints the text --list report. It opens with a header and the table of adapters the scan found,
 * with the boot adapter marked. Then, for each function the port lists, it prints the subsystem,
 * boot_vga, kernel resources and current user. Last come the preflight verdict and its warnings.
 * FlashPresent maps the register BAR just long enough to read one 32-bit register, and the JSON
 * listing calls it as well.
 */
#include "bbflash/listing.h"

#include <cinttypes>
#include <string>

#include "config/lookups.h"
#include "hw/pci_config.h"
#include "discovery/scan.h"
#include "platform/linux/preflight.h"
#include "platform/linux/sysfs.h"

namespace bbflash::linuxapp {
namespace {

namespace pci = hw::pci;
// Six characters wide, like " yes  " and " no   ", so the columns after the flash column stay
// aligned.
constexpr const char* NotProbed = "  -   ";

// The flash-presence column.
const char* FlashColumn(hw::HardwarePort& hw, const config::AsicEntry& entry, std::uint8_t bn, std::uint8_t dn) {
  const std::optional<bool> present = FlashPresent(hw, entry, bn, dn);
  return !present ? NotProbed : *present ? " yes  " : " no   ";
}

void PrintFunction(std::FILE* out, linuxport::Os& os, const linuxport::AdapterFunction& f, std::uint32_t subsystem) {
  std::string boot_vga;
  const bool known = linuxport::ReadText(os, f.dir + "/boot_vga", boot_vga) == 0;
  while (!boot_vga.empty() && (boot_vga.back() == '\n' || boot_vga.back() == ' ')) boot_vga.pop_back();
  std::fprintf(out, "%s  subsystem 0x%08" PRIX32 "  boot_vga %s\n", f.name.c_str(), subsystem,
               known ? boot_vga.c_str() : "-");
  for (int i = 0; i < 7; ++i) {
    const linuxport::KernelResource& r = f.res[static_cast<std::size_t>(i)];
    if (!r.present()) continue;
    const char* kind = r.is_io() ? "io" : r.is_mem() ? "mem" : "?";
    if (i < 6) {
      // %# adds "0x" before nonzero values. Each present BAR prints its start, end and io/mem/?
      // kind.
      std::fprintf(out, "  BAR%d %#" PRIx64 "-%#" PRIx64 " %s\n", i, r.start, r.end, kind);
    } else {
      std::fprintf(out, "  ROM  %#" PRIx64 "-%#" PRIx64 " (as the kernel records it)\n", r.start, r.end);
    }
  }
  const auto driven = linuxport::DrivenAdapter(os, f);
  std::fprintf(out, "  in use: %s\n", driven ? driven->c_str() : "no driver or frame buffer uses it");
}

}  // namespace

std::optional<bool> FlashPresent(hw::HardwarePort& hw, const config::AsicEntry& entry, std::uint8_t bn,
                                 std::uint8_t dn) {
  // A flash_bit_reg of 0xFFFF marks an entry with no flash-presence register, so no mapping is
  // tried.
  if (entry.flash_bit_reg == 0xFFFF) return std::nullopt;
  // The low four bits of a memory BAR are flag bits. They are masked off to get the block's
  // physical address.
  const hw::Window regs = hw.MapPhysical(hw.PciReadDword(bn, dn, pci::RegBar) & ~0xFu);
  if (!regs) return std::nullopt;
  // The register offset is rounded down to a multiple of 4 for the 32-bit read, so 0x1236 reads at
  // 0x1234.
  const std::uint32_t v = regs.Read32(entry.flash_bit_reg & ~3u);
  // Unmapped before the comparison, so the mapping lasts only for the one read.
  hw.UnmapPhysical(regs);
  // The flash counts as present when the masked bits equal flash_bit_val. For example, mask 0x10
  // with value 0 means present when bit 4 is clear.
  return (v & entry.flash_bit_mask) == entry.flash_bit_val;
}

int PrintListing(RunState& rs, linuxport::LinuxPort& port, linuxport::Os& os, std::FILE* out) {
  std::fprintf(out, "bbflash --list: read only; no command was sent to any flash part.\n");
  (void)discovery::ScanAdapters(rs.hw, rs.cfg, rs.discovery);
  const AdapterTable& t = rs.discovery.adapters;
  if (t.na == 0) {
    std::fprintf(out, "Zarvo video adapter not found.\n");
  } else {
    std::fprintf(out, "\nAdapter found : \n");
    for (std::uint16_t i = 0; i < t.na; ++i) {
      const std::uint8_t bn = t.bn[i];
      const std::uint8_t dn = t.dn[i];
      const std::uint8_t romid = discovery::ReadRomId(rs.hw, bn, dn);
      // '*' marks the active (boot) adapter, as the note under the table explains.
      const char mark = discovery::IsActiveAdapter(rs.hw, bn, dn, rs.discovery.last_dev_id) ? '*' : ' ';
      const std::uint16_t device_id = rs.hw.PciReadWord(bn, dn, pci::DeviceId);
      config::AsicEntry* entry = config::DefinedAsicEntry(rs.cfg, t.asictype[i]);
      std::fprintf(out, "   %d%c   %02X %02X %04X %-15s ", i, mark, bn, dn, device_id,
                   entry != nullptr ? entry->chip_type.data() : "-");
      if (entry == nullptr) {
        // For a chip with no table entry, every column after the family shows a dash.
        std::fprintf(out, "  -     -         -         -     -    -\n");
      } else if (discovery::RomTypeIsParallelOrNone(romid)) {
        // Naming the part would take identification commands: not in a listing.
        std::fprintf(out, "%s   - %-15s   -    -  -\n", FlashColumn(rs.hw, *entry, bn, dn), "-");
      } else {
        // For a serial ROM the part name and size come from the ROM id alone, and the flash column
        // shows "-".
        std::fprintf(out, "  -    -   %-14s   -     -  %#x\n", discovery::RomTypeName(romid),
                     discovery::SerialRomSize(romid));
      }
    }
    std::fprintf(out, "\nNote: * - Active/boot-up device.\n");
  }

  for (const linuxport::AdapterFunction& f : port.adapters()) {
    std::fprintf(out, "\n");
    PrintFunction(out, os, f, rs.hw.PciReadDword(f.bus, f.devfn, pci::Subsystem));
  }

  // Preflight runs with default options, the same call the JSON listing makes, so both report the
  // same verdict.
  const auto refusal = linuxport::Preflight(os, port, {});
  std::fprintf(out, "\nUpdate on this system: %s\n", refusal ? refusal->c_str() : "possible.");
  for (const std::string& w : linuxport::PreflightWarnings(os)) std::fprintf(out, "%s\n", w.c_str());
  return 0;
}

}  // namespace bbflash::linuxapp
