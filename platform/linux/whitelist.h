#pragma once
// The rules that decide which configuration writes and which windows the
// platform lets through. Each rule gives nullopt (allowed) or the clause that
// names why it refused, which the platform tells as "refused <what>: <clause>."

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/linux/linux_port.h"
#include "platform/linux/sysfs.h"

namespace bbflash::linuxport {

// The configuration bytes 0x00-0x3F of a function as they are now.
using ConfigBytes = std::array<std::uint8_t, SnapshotBytes>;

[[nodiscard]] std::uint32_t ConfigDword(const ConfigBytes& c, std::uint8_t off);
[[nodiscard]] std::uint16_t ConfigWord(const ConfigBytes& c, std::uint8_t off);

// The ROM BAR address bits and its enable bit.
inline constexpr std::uint32_t RomAddressMask = 0xFFFFF800u;
inline constexpr std::uint32_t RomEnable = 0x1u;
inline constexpr std::uint64_t FirstMiB = 0x100000;

struct WhitelistView {
  const AdapterFunction& f;                  // the function written or mapped
  const std::vector<AdapterFunction>& all;   // every function found at start
  const std::vector<IomemEntry>& iomem;
  const ConfigBytes& now;                    // f's configuration bytes now
};

// A configuration write by the updater (offset already aligned to its width).
[[nodiscard]] std::optional<std::string> ConfigWriteRule(const WhitelistView& v, std::uint8_t off, unsigned width,
                                                         std::uint32_t value);

// Whether the expansion ROM may decode at [start, end] (inclusive).
[[nodiscard]] std::optional<std::string> RomRangeRule(const WhitelistView& v, std::uint64_t start, std::uint64_t end);

// Whether a BAR may be parked at [start, end]: nothing else may be there.
[[nodiscard]] std::optional<std::string> FreeRangeRule(const WhitelistView& v, int bar, std::uint64_t start,
                                                       std::uint64_t end);

// The size of the ROM the kernel records for f (0x20000 when it records none).
[[nodiscard]] std::uint64_t RomSizeOf(const AdapterFunction& f);

}  // namespace bbflash::linuxport
