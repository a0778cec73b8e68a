#pragma once
// Reading what the kernel tells through sysfs and procfs, through the Os seam:
// text files, the `resource` table of a PCI function, /proc/iomem, capabilities.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/linux/linux_port.h"
#include "platform/linux/os.h"

namespace bbflash::linuxport {

inline constexpr const char* PciDevicesDir = "/sys/bus/pci/devices";

// The whole of a (small) file, opened O_RDONLY; -errno on failure.
[[nodiscard]] int ReadText(Os& os, const std::string& path, std::string& text);

// "0000:BB:DD.F" for domain 0000.
[[nodiscard]] std::string FunctionName(std::uint8_t bus, std::uint8_t devfn);
// Domain 0000 and a bus of 0-7 only; nullopt for any other name.
[[nodiscard]] std::optional<std::pair<std::uint8_t, std::uint8_t>> ScannedFunction(const std::string& name);

// The seven lines of a function's `resource` file (BARs 0-5, the ROM).
[[nodiscard]] std::array<KernelResource, 7> ParseResources(const std::string& text);

// One line of /proc/iomem: the range, how deep it is nested, the owner's name.
struct IomemEntry {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  int depth = 0;
  std::string name;
};
[[nodiscard]] std::vector<IomemEntry> ParseIomem(const std::string& text);

// The effective capability mask of this process (/proc/self/status CapEff).
[[nodiscard]] std::optional<std::uint64_t> EffectiveCapabilities(Os& os);

inline constexpr int CapSysRawio = 17;
inline constexpr int CapSysAdmin = 21;
inline constexpr int CapSysBoot = 22;

}  // namespace bbflash::linuxport
