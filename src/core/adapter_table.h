#pragma once
// The process-wide records of the adapter scan and the per-adapter probes.

#include <array>
#include <cstdint>

namespace bbflash {

inline constexpr std::size_t MaxAdapters = 32;

struct AdapterTable {
  std::uint16_t na = 0;
  std::array<std::uint8_t, MaxAdapters> bn{};
  std::array<std::uint8_t, MaxAdapters> dn{};  // device << 3 | function (always 0)
  std::array<std::uint16_t, MaxAdapters> asictype{};
  std::uint32_t last_bn = 0;  // never cleared by a scan that records nothing
  std::uint32_t last_dn = 0;
};

struct ChipRevision {
  std::uint16_t device_id = 0;
  std::uint16_t major = 0;
  std::uint16_t minor = 0;
  std::uint16_t prvid = 0;
};

}  // namespace bbflash
