#pragma once
// SHA-256 from nettle (Debian's libnettle), for the simulated PC's program and
// the build's tools. The Linux updater keeps the standard-library one
// (common/sha256.h): it links nothing it can do without.

#include <array>
#include <cstdint>
#include <span>
#include <string>

namespace bbflash::nettle {

[[nodiscard]] std::array<std::uint8_t, 32> Sha256(std::span<const std::uint8_t> data);
// Lower-case hexadecimal digest.
[[nodiscard]] std::string Sha256Hex(std::span<const std::uint8_t> data);

}  // namespace bbflash::nettle
