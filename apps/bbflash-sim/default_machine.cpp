#include "bbflash-sim/default_machine.h"

#include "sim/machine_file.h"

#if defined(BBFLASH_HAVE_OLDER_BIOS)
#include <cstddef>
#include <cstdint>
// Generated at build time: the option ROM the default board holds before the update.
extern const std::uint8_t bbflash_older_bios[];
extern const std::size_t bbflash_older_bios_size;
#endif

namespace bbflash::simrun {
namespace {

constexpr std::uint32_t BoardSubsystem = 0x4244u | (0x0001u << 16);

}  // namespace

sim::MachineConfig DefaultMachine() {
  sim::MachineConfig m;

  sim::AdapterConfig a0;
  a0.bus = 1;
  a0.device = 0;
  a0.device_id = 0x0501;  // DevA
  a0.command = 0x0003;    // I/O and memory decoding on: the active VGA device
  a0.subsystem = BoardSubsystem;
  a0.strap = 4;           // parallel ROM
  a0.flash = "AT29C010A";
  a0.protect = true;
#if defined(BBFLASH_HAVE_OLDER_BIOS)
  a0.contents.assign(bbflash_older_bios, bbflash_older_bios + bbflash_older_bios_size);
#endif
  a0.bar0 = sim::DefaultFrameBufferBar(0);
  a0.bar1 = sim::DefaultIoBar(0);
  a0.bar2 = sim::DefaultRegisterBar(0);
  m.adapters.push_back(a0);

  sim::AdapterConfig a1;
  a1.bus = 2;
  a1.device = 0;
  a1.device_id = 0x0534;  // DevE2
  a1.command = 0x0002;    // I/O decoding off: not the active VGA device
  a1.subsystem = BoardSubsystem;
  a1.strap = 11;          // serial, ST M25P10
  a1.flash = "M25P10";
  a1.protect = false;
  a1.bar0 = sim::DefaultFrameBufferBar(1);
  a1.bar1 = sim::DefaultIoBar(1);
  a1.bar2 = sim::DefaultRegisterBar(1);
  m.adapters.push_back(a1);
  return m;
}

}  // namespace bbflash::simrun
