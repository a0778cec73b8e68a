// Loads arbitrary bytes as a machine file: it must either give a machine or
// refuse with a MachineFileError, never crash, hang or read past its input.
// Files it names (contents = "...") are looked up beside a directory that does
// not exist, so only absolute paths reach the file system, and those go
// through the same checks as any other (no devices, no FIFOs, a size cap).

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "sim/machine_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    const bbflash::sim::MachineConfig m = bbflash::sim::ParseMachineText(text, "/nonexistent-fuzz-dir/machine.toml");
    if (m.adapters.size() > bbflash::sim::MaxAdapters) __builtin_trap();
    for (const auto& a : m.adapters) {
      if (a.bus > bbflash::sim::MaxAdapterBus) __builtin_trap();
    }
  } catch (const bbflash::sim::MachineFileError&) {
  }
  return 0;
}
