#pragma once
// Drives a parallel flash model as the ROM lines would: each access costs one
// microsecond of virtual time.

#include <cstdint>
#include <memory>
#include <string_view>

#include <gtest/gtest.h>

#include "sim/flash_part.h"
#include "sim/part_catalogue.h"
#include "sim/virtual_clock.h"

namespace bbflash::sim {

struct ParallelBench {
  ParallelBench(std::string_view name, bool protect, FlashFaults faults = {})
      : spec(FindPart(name)) {
    if (spec == nullptr) {
      ADD_FAILURE() << "unknown part " << name;
      return;
    }
    part = MakeParallelFlash(*spec, clock, std::move(faults), protect);
  }

  void Write(std::uint32_t addr, std::uint8_t value) {
    clock.Advance(Us);
    part->Write(addr, value);
  }
  std::uint8_t Read(std::uint32_t addr) {
    clock.Advance(Us);
    return part->Read(addr);
  }
  // AA at 0x5555, 55 at 0x2AAA, then the command byte at 0x5555.
  void Command(std::uint8_t cmd) {
    Write(0x5555, 0xAA);
    Write(0x2AAA, 0x55);
    Write(0x5555, cmd);
  }
  void SixCycle(std::uint8_t cmd) {
    Command(0x80);
    Command(cmd);
  }
  void Wait(Nanos ns) { clock.Advance(ns); }
  // Lets virtual time run to `at` (absolute).
  void WaitUntil(Nanos at) {
    ASSERT_GE(at, clock.now());
    clock.Advance(at - clock.now());
  }
  std::vector<std::uint8_t>& cells() { return part->array(); }

  const PartSpec* spec;
  VirtualClock clock;
  std::unique_ptr<ParallelFlash> part;
};

}  // namespace bbflash::sim
