/*
 * Builds the --list --json document. It scans adapters through the hardware port and describes
 * each found adapter from its PCI configuration and ROM id. It adds the kernel's sysfs view of
 * every function the port lists, then the preflight verdict and warnings, and prints the whole as
 * one line. The "adapters" array follows the scan's table, and "functions" follows the port's
 * adapter list, so the two are separate and need not line up. ordered_json keeps keys in insertion
 * order, so the document's key order is the order of assignment here.
 */
#include "bbflash/list_json.h"

#include <cstdio>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "config/lookups.h"
#include "bbflash/listing.h"
#include "discovery/scan.h"
#include "hw/pci_config.h"
#include "platform/linux/preflight.h"
#include "platform/linux/sysfs.h"
#include "common/text.h"

namespace bbflash::linuxapp {
namespace {

using Json = nlohmann::ordered_json;
namespace pci = hw::pci;

// Adapter i of the scan: where it sits, its IDs, whether it is the boot
// display, its family and what its strap and register block say of its ROM.
Json AdapterJson(hw::HardwarePort& hw, config::ConfigTables& cfg, DiscoveryState& found, std::uint16_t i) {
  const AdapterTable& t = found.adapters;
  const std::uint8_t bn = t.bn[i];
  const std::uint8_t dn = t.dn[i];
  // The ROM id is read once and decides the ROM kind, the part and the size.
  const std::uint8_t romid = discovery::ReadRomId(hw, bn, dn);
  config::AsicEntry* entry = config::DefinedAsicEntry(cfg, t.asictype[i]);
  Json a;
  a["index"] = i;
  a["slot"] = linuxport::FunctionName(bn, dn);
  a["bus"] = bn;
  // dn is a PCI devfn: the upper five bits are the device and the low three the function. For
  // example, 0x0A gives device 1, function 2.
  a["device"] = dn >> 3;
  a["function"] = dn & 7;
  a["vendor_id"] = common::HexNumber(hw.PciReadWord(bn, dn, pci::VendorId), 4);
  a["device_id"] = common::HexNumber(hw.PciReadWord(bn, dn, pci::DeviceId), 4);
  a["subsystem"] = common::HexNumber(hw.PciReadDword(bn, dn, pci::Subsystem), 8);
  a["boot_device"] = discovery::IsActiveAdapter(hw, bn, dn, found.last_dev_id);
  // With no table entry for the chip, family, rom, part, size and flash_present are all null.
  a["family"] = entry != nullptr ? Json(std::string(entry->chip_type.data())) : Json(nullptr);
  // serial is true only for a known chip whose ROM id is neither parallel nor none, so an unknown
  // chip is never serial here.
  const bool serial = entry != nullptr && !discovery::RomTypeIsParallelOrNone(romid);
  a["rom"] = entry == nullptr ? Json(nullptr) : serial ? Json("serial") : Json("parallel");
  // Flash presence is tested only for a known chip without a serial ROM. Serial and unknown chips
  // get null.
  const std::optional<bool> present = entry != nullptr && !serial ? FlashPresent(hw, *entry, bn, dn) : std::nullopt;
  a["flash_present"] = present ? Json(*present) : Json(nullptr);
  // Naming a parallel part would take identification commands, and a lock
  // the lock probe's writes: neither in a listing.
  a["part"] = serial ? Json(discovery::RomTypeName(romid)) : Json(nullptr);
  a["lock"] = nullptr;
  a["size"] = serial ? Json(discovery::SerialRomSize(romid)) : Json(nullptr);
  return a;
}

Json KernelView(linuxport::Os& os, const linuxport::AdapterFunction& f, std::uint32_t subsystem) {
  Json k;
  k["slot"] = f.name;
  k["subsystem"] = common::HexNumber(subsystem, 8);
  std::string boot_vga;
  if (linuxport::ReadText(os, f.dir + "/boot_vga", boot_vga) == 0) {
    // rfind('1', 0) == 0 tests whether the text begins with '1'. An unreadable file gives null
    // rather than false.
    k["boot_vga"] = boot_vga.rfind('1', 0) == 0;
  } else {
    k["boot_vga"] = nullptr;
  }
  Json bars = Json::array();
  // Indexes 0 to 5 are the BARs and index 6 is the expansion ROM, labelled "rom". Absent resources
  // are left out.
  for (int i = 0; i < 7; ++i) {
    const linuxport::KernelResource& r = f.res[static_cast<std::size_t>(i)];
    if (!r.present()) continue;
    bars.push_back({{"bar", i < 6 ? Json(i) : Json("rom")},
                    {"start", common::HexNumber(r.start, 0)},
                    {"end", common::HexNumber(r.end, 0)},
                    {"kind", r.is_io() ? "io" : r.is_mem() ? "mem" : "other"}});
  }
  k["bars"] = std::move(bars);
  std::string target;
  if (os.Readlink(f.dir + "/driver", target) == 0) {
    // Keeps only the last component of the driver link's target. With no '/', npos + 1 wraps to 0
    // and the whole target is kept.
    k["driver"] = target.substr(target.find_last_of('/') + 1);
  } else {
    k["driver"] = nullptr;
  }
  const auto driven = linuxport::DrivenAdapter(os, f);
  k["in_use"] = driven ? Json(*driven) : Json(nullptr);
  return k;
}

// Whether an update could run on this system, why not, and what to heed.
void AddPreflight(Json& doc, linuxport::Os& os, linuxport::LinuxPort& port) {
  // Preflight runs with default options, the same call the text listing makes, so both report the
  // same verdict.
  const auto refusal = linuxport::Preflight(os, port, {});
  doc["update_possible"] = !refusal;
  doc["update_refusal"] = refusal ? Json(*refusal) : Json(nullptr);
  Json warnings = Json::array();
  for (const std::string& w : linuxport::PreflightWarnings(os)) warnings.push_back(w);
  doc["warnings"] = std::move(warnings);
}

}  // namespace

int PrintListingJson(RunState& rs, linuxport::LinuxPort& port, linuxport::Os& os, std::FILE* out) {
  Json doc;
  doc["read_only"] = true;
  (void)discovery::ScanAdapters(rs.hw, rs.cfg, rs.discovery);
  Json adapters = Json::array();
  for (std::uint16_t i = 0; i < rs.discovery.adapters.na; ++i) {
    adapters.push_back(AdapterJson(rs.hw, rs.cfg, rs.discovery, i));
  }
  doc["adapters"] = std::move(adapters);
  Json functions = Json::array();
  for (const linuxport::AdapterFunction& f : port.adapters()) {
    functions.push_back(KernelView(os, f, rs.hw.PciReadDword(f.bus, f.devfn, pci::Subsystem)));
  }
  doc["functions"] = std::move(functions);
  AddPreflight(doc, os, port);
  // dump(-1) prints the whole document on a single line, and invalid UTF-8 is replaced instead of
  // throwing.
  std::fprintf(out, "%s\n", doc.dump(-1, ' ', false, Json::error_handler_t::replace).c_str());
  return 0;
}

}  // namespace bbflash::linuxapp
