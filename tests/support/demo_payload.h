#pragma once
// The demonstration image the build generates: the image every test writes,
// whatever image the product carries (BBFLASH_PAYLOAD).

#include <cstdint>
#include <span>

namespace bbflash::testing {

[[nodiscard]] std::span<const std::uint8_t> DemoPayload();

}  // namespace bbflash::testing
