#pragma once
// The option-ROM image the updater carries.

#include <cstdint>
#include <span>

namespace bbflash::image {

[[nodiscard]] std::span<const std::uint8_t> PayloadImage();

}  // namespace bbflash::image
