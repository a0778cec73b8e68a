#include "image/payload.h"

#include <cstddef>

// Generated at build time from the option-ROM image to carry.
extern const std::uint8_t bbflash_payload_image[];
extern const std::size_t bbflash_payload_image_size;

namespace bbflash::image {

std::span<const std::uint8_t> PayloadImage() { return {bbflash_payload_image, bbflash_payload_image_size}; }

}  // namespace bbflash::image
