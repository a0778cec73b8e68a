#pragma once
// SHA-256 of a byte string, from nettle (Debian's libnettle), for reporting
// flash contents and images and naming backups: the one hash both programs,
// the tools and the tests report. The updater itself hashes nothing.

#include <array>
#include <cstdint>
#include <span>
#include <string>

namespace bbflash::common {

[[nodiscard]] std::array<std::uint8_t, 32> Sha256(std::span<const std::uint8_t> data);
// Lower-case hexadecimal digest.
[[nodiscard]] std::string Sha256Hex(std::span<const std::uint8_t> data);

}  // namespace bbflash::common
