#pragma once
// The checks an option-ROM image must pass before bbflash can carry it, shared
// by the build (check_option_rom) and by bbflash-sim (--payload,
// --check-image), so an image is taken or refused for the same reason
// everywhere.

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace bbflash::image {

struct ImageFacts {
  std::optional<std::string> problem;  // what is wrong, e.g. "is 100 bytes, not 53248"; nullopt: fit
  std::optional<std::string> part_number;  // "907-..." as the updater finds it; nullopt: none
  std::uint16_t device_id = 0;             // of the PCI data structure
  std::uint32_t declared_length = 0;       // the length byte times 512
};

// Exactly 53,248 bytes; a length byte that declares no more than that; the
// image check (55 AA, a length byte other than 0, an 8-bit sum of 0 over the
// declared length); a PCI data structure inside the image.
[[nodiscard]] ImageFacts CheckCarriedImage(std::span<const std::uint8_t> image);

}  // namespace bbflash::image
