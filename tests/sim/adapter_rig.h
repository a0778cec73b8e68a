/*
 * A test harness that builds one DisplayAdapter around a VirtualClock and an optional flash part,
 * then reaches the adapter's registers and option ROM through MemRead/MemWrite at fixed physical
 * addresses. Every access checks that it lands in the expected Region. The PartSpec constants and
 * the Pins/Serial makers supply the part; each maker receives the rig's own clock, so the part and
 * the adapter share one clock that the test advances by hand. PinRecorder swaps flash behaviour
 * for plain memory that logs each write, so tests can compare the byte sequence reaching the
 * part's pins.
 */
#pragma once
// Drives a DisplayAdapter the way the machine's bus does, without the machine:
// configuration cycles, memory accesses at physical addresses, the clock moved
// by hand.

#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "sim/display_adapter.h"
#include "sim/flash_part.h"
#include "sim/part_catalogue.h"
#include "sim/serial_flash.h"

namespace bbflash::sim::testing {

inline constexpr std::uint32_t FbBase = 0xD0000000;
inline constexpr std::uint16_t IoBase = 0xC000;
inline constexpr std::uint32_t RegBase = 0xE0000000;
inline constexpr std::uint32_t RomBase = 0xE0100000;

// Serial parts as the hardware page lists them.
inline constexpr PartSpec M25P05{"M25P05", PartKind::SerialOpcode, 0, 64 << 10, 128, 3 * Ms, 0, 850 * Ms, 0, 0, false, 0xC7};
inline constexpr PartSpec M25P10{"M25P10", PartKind::SerialOpcode, 0, 128 << 10, 128, 3 * Ms, 0, 1700 * Ms, 0, 0, false, 0xC7};
inline constexpr PartSpec AT25F512{"AT25F512", PartKind::SerialOpcode, 0, 64 << 10, 256, 0, 60 * Us, 2 * Sec, 0, 0, false, 0x62};
inline constexpr PartSpec AT25F1024{"AT25F1024", PartKind::SerialOpcode, 0, 128 << 10, 256, 0, 60 * Us, 2 * Sec, 0, 0, false, 0x62};
inline constexpr PartSpec AT45DB011{"AT45DB011", PartKind::SerialController, 0, 128 << 10, 256, 7 * Ms, 0, 0, 0, 0, false, 0};
inline constexpr PartSpec NX25F011B{"NX25F011B", PartKind::SerialController, 0, 128 << 10, 256, 5 * Ms, 0, 0, 0, 0, false, 0};

// Parallel stand-ins: not flash models, just memory on the part's pins that
// records every write as the pins see it, to check what the board delivers.
inline constexpr PartSpec Pins32K{"pins-32K", PartKind::ParallelByte, 0, 32 << 10, 0, 0, 0, 0, 0, 0x7FFF, false, 0};
inline constexpr PartSpec Pins128K{"pins-128K", PartKind::ParallelByte, 0, 128 << 10, 0, 0, 0, 0, 0, 0x7FFF, false, 0};
inline constexpr PartSpec Pins256K{"pins-256K", PartKind::ParallelByte, 0, 256 << 10, 0, 0, 0, 0, 0, 0x7FFF, false, 0};

// Reads and writes go straight to the array with no command decoding. An address past the array
// adds a test failure, and then at() throws std::out_of_range.
class PinRecorder : public ParallelFlash {
 public:
  PinRecorder(const PartSpec& spec, VirtualClock& clock) : ParallelFlash(spec, clock, {}) {}
  std::uint8_t Read(std::uint32_t addr) override {
    EXPECT_LT(addr, array_.size()) << "address beyond the part's pins";
    return array_.at(addr);
  }
  void Write(std::uint32_t addr, std::uint8_t value) override {
    EXPECT_LT(addr, array_.size()) << "address beyond the part's pins";
    // Logged in order before the store, so a test sees every write, including repeats to one
    // address.
    writes.emplace_back(addr, value);
    array_.at(addr) = value;
  }
  // Both do nothing, so every written byte stays in the array across a simulated power loss.
  void Settle() override {}
  void LosePower() override {}
  std::vector<std::pair<std::uint32_t, std::uint8_t>> writes;
};

inline AdapterConfig BaseConfig() {
  AdapterConfig cfg;
  cfg.device_id = 0x4C59;
  cfg.revision = 0x03;
  cfg.subsystem = 0x12345A56;
  // In the PCI command register, bits 0 and 1 enable I/O space and memory space decoding.
  cfg.command = 0x0003;
  cfg.bar0 = FbBase;
  cfg.bar1 = IoBase;
  cfg.bar2 = RegBase;
  // Bit 0 of the PCI expansion ROM base register enables ROM decoding.
  cfg.rom_base = RomBase | 1u;
  return cfg;
}

class AdapterRig {
 public:
  using PartMaker = std::function<std::unique_ptr<FlashPart>(VirtualClock&)>;
  // An empty maker leaves the adapter with a null part, as the one-argument constructor does.
  AdapterRig(const AdapterConfig& cfg, const PartMaker& make)
      : adapter(cfg, clock, make ? make(clock) : nullptr) {}
  explicit AdapterRig(const AdapterConfig& cfg) : AdapterRig(cfg, PartMaker{}) {}

  std::uint32_t Reg(std::uint32_t off, unsigned width = 4) {
    // Preset so that a read that never fills v returns a recognisable pattern rather than a
    // plausible zero.
    std::uint32_t v = 0xDEADBEEF;
    EXPECT_EQ(adapter.MemRead(RegBase + off, width, v), Region::Registers);
    return v;
  }
  void SetReg(std::uint32_t off, std::uint32_t value, unsigned width = 4) {
    EXPECT_EQ(adapter.MemWrite(RegBase + off, width, value), Region::Registers);
  }
  std::uint8_t Rom(std::uint32_t off) {
    std::uint32_t v = 0xDEADBEEF;
    EXPECT_EQ(adapter.MemRead(adapter.rom_base() + off, 1, v), Region::Rom);
    return static_cast<std::uint8_t>(v);
  }
  void SetRom(std::uint32_t off, std::uint8_t value) {
    EXPECT_EQ(adapter.MemWrite(adapter.rom_base() + off, 1, value), Region::Rom);
  }
  // A one-byte write of 0x80 at the register offset the adapter config gives as write_gate, made
  // through SetReg so it must land in Registers.
  void OpenRomWrites() { SetReg(adapter.config().write_gate, 0x80, 1); }

  VirtualClock clock;  // declared first: built before the adapter that uses it
  DisplayAdapter adapter;
};

// The maker keeps a reference to spec, so spec must outlive it; the namespace-scope constants here
// do.
inline AdapterRig::PartMaker Pins(const PartSpec& spec) {
  return [&spec](VirtualClock& c) { return std::make_unique<PinRecorder>(spec, c); };
}
// faults and protect are copied into the maker, while spec is held by reference as in Pins.
inline AdapterRig::PartMaker Serial(const PartSpec& spec, FlashFaults faults = {},
                                    bool protect = false) {
  return [&spec, faults, protect](VirtualClock& c) {
    return MakeSerialFlash(spec, c, faults, protect);
  };
}

}  // namespace bbflash::sim::testing
