#pragma once
// SHA-256 of a byte string (FIPS 180-4), for reporting flash contents and
// naming backups.

#include <array>
#include <cstdint>
#include <span>
#include <string>

namespace bbflash::common {

[[nodiscard]] std::array<std::uint8_t, 32> Sha256(std::span<const std::uint8_t> data);
// Lower-case hexadecimal digest.
[[nodiscard]] std::string Sha256Hex(std::span<const std::uint8_t> data);

}  // namespace bbflash::common
