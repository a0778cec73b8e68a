// The PCI scan that fills the adapter table.

#include "discovery/scan.h"

#include <cstdint>
#include <optional>
#include <string_view>

#include "config/device_ids.h"
#include "hw/pci_config.h"

namespace bbflash::discovery {
namespace {

constexpr int ScanBuses = 8;
constexpr int DevicesPerBus = 32;

bool SameKeyword(const config::AsicEntry& e, std::string_view want) {
  std::size_t i = 0;
  for (; i < e.keyword.size() && e.keyword[i] != '\0'; ++i) {
    if (i >= want.size()) return false;
    char c = e.keyword[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != want[i]) return false;
  }
  return i == want.size();
}

bool Matches(const config::AsicEntry& e, std::uint16_t device) { return (device & e.id_mask) == e.id; }

// First entry in table order that matches the device, of the given keyword or,
// with no keyword, of either.
std::optional<std::uint16_t> FindEntry(const config::ConfigTables& cfg, std::uint16_t device,
                                       std::string_view keyword) {
  if (!cfg.asic) return std::nullopt;
  for (std::uint16_t i = 0; i < cfg.nasic && i < config::MaxAsicEntries; ++i) {
    const config::AsicEntry& e = cfg.asic[i];
    if (Matches(e, device) && (keyword.empty() || SameKeyword(e, keyword))) return i;
  }
  return std::nullopt;
}

}  // namespace

std::uint16_t ScanAdapters(hw::HardwarePort& hw, const config::ConfigTables& cfg, DiscoveryState& found) {
  AdapterTable& t = found.adapters;
  t.na = 0;
  for (int bus = 0; bus < ScanBuses; ++bus) {
    for (int device = 0; device < DevicesPerBus; ++device) {
      const auto bn = static_cast<std::uint8_t>(bus);
      const auto dn = static_cast<std::uint8_t>(device << 3);
      if (hw.PciReadWord(bn, dn, hw::pci::VendorId) != AdapterVendorId) continue;
      const std::uint16_t id = hw.PciReadWord(bn, dn, hw::pci::DeviceId);
      if (!FindEntry(cfg, id, {})) continue;

      const std::uint32_t parallel = ReadRomType(hw, bn, dn);
      const auto kind = FindEntry(cfg, id, parallel != 0 ? "asic" : "asic_sf");
      // No entry of the kind the strap calls for: the device is passed over,
      // as if no entry matched, and the flag keeps the last recorded adapter's.
      if (!kind) continue;
      found.rom_is_parallel = parallel;

      t.bn[t.na] = bn;
      t.dn[t.na] = dn;
      t.asictype[t.na] = *kind;
      t.last_bn = bn;
      t.last_dn = dn;
      ++t.na;
      if (t.na >= MaxAdapters) return t.na;
    }
  }
  return t.na;
}

}  // namespace bbflash::discovery
