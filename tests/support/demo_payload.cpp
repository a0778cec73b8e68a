#include "support/demo_payload.h"

#include <cstddef>

// Generated at build time from the demonstration image.
extern const std::uint8_t bbflash_demo_payload[];
extern const std::size_t bbflash_demo_payload_size;

namespace bbflash::testing {

std::span<const std::uint8_t> DemoPayload() { return {bbflash_demo_payload, bbflash_demo_payload_size}; }

}  // namespace bbflash::testing
