#pragma once
// A simulated PC as a machine file describes it.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "sim/flash_part.h"
#include "sim/virtual_clock.h"

namespace bbflash::sim {

struct DosDateTime {
  std::uint16_t year = 2026;
  std::uint8_t month = 1;
  std::uint8_t day = 5;
  std::uint8_t hours = 9;
  std::uint8_t minutes = 0;
  std::uint8_t seconds = 0;
  std::uint8_t hundredths = 0;
};

enum class ClockKind { Dos, Fine };
enum class RestartKind { Resets, Returns };
enum class Wiring { Straight, Permuted };
// The disk the record store lives on: one that makes a write durable when
// asked (fsync), or one that ignores fsync and loses at a power cut every
// write it had not yet put on the platter (here: every change of the run).
enum class DiskKind { Durable, IgnoresFsync };

struct PlainPciConfig {
  std::uint8_t bus = 0;
  std::uint8_t device = 0;
  std::uint8_t function = 0;
  std::uint16_t vendor_id = 0xFFFF;
  std::uint16_t device_id = 0xFFFF;
  std::uint32_t class_code = 0;  // 24-bit: base class, sub-class, prog-if
  std::uint8_t revision = 0;
  std::uint16_t command = 0;
  std::uint32_t subsystem = 0;   // 32-bit word at 0x2C
};

struct AdapterFaults {
  FlashFaults flash;
  bool pci_read_fails = false;  // every configuration read answers all ones
};

struct AdapterConfig {
  std::uint8_t bus = 1;
  std::uint8_t device = 0;
  std::uint16_t vendor_id = 0x5A56;  // AdapterVendorId
  std::uint16_t device_id = 0;
  std::uint8_t revision = 0;
  std::uint32_t class_code = 0x030000;
  std::uint16_t command = 0x0003;
  std::uint32_t subsystem = 0;
  std::optional<std::uint32_t> bar0;  // frame buffer; defaults chosen by the loader
  std::optional<std::uint32_t> bar1;  // I/O
  std::optional<std::uint32_t> bar2;  // register block
  std::uint32_t rom_base = 0;         // 0x30 at start, decoder off
  std::uint8_t strap = 4;             // romid, 0-15
  bool flash_present = true;          // bit 10 of register 0xE4
  std::uint8_t prvid = 0;
  std::uint32_t write_gate = 0x30;    // register whose bit 7 lets ROM writes through
  Wiring wiring = Wiring::Straight;
  std::string flash = "none";         // a part name of the catalogue, or "none"
  std::vector<std::uint8_t> contents;  // loaded at offset 0; the rest erased
  std::filesystem::path contents_file;  // where contents came from (empty: none)
  std::optional<bool> protect;        // "protected"; default by part kind
  std::map<std::uint32_t, std::uint32_t> registers;  // initial register values
  AdapterFaults faults;
};

struct MachineConfig {
  std::filesystem::path file;  // where it was loaded from (empty: built in)
  int privilege = 0;
  ClockKind clock = ClockKind::Dos;
  DosDateTime start;
  std::optional<Nanos> key_at;  // virtual time from which a key waits
  RestartKind restart = RestartKind::Resets;
  Nanos max_virtual = 600 * Sec;
  std::optional<Nanos> power_loss_at;
  DiskKind disk = DiskKind::Durable;
  std::vector<std::uint32_t> map_faults;  // physical addresses whose mapping fails
  std::vector<PlainPciConfig> pci;
  std::vector<AdapterConfig> adapters;
};

}  // namespace bbflash::sim
