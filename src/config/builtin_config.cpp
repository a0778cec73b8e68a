#include "config/builtin_config.h"

#include <cstddef>
#include <cstdint>

// Generated at build time from config/builtin/mirelond.cfg.
extern const std::uint8_t bbflash_builtin_config[];
extern const std::size_t bbflash_builtin_config_size;

namespace bbflash::config {

std::string_view BuiltinConfigText() {
  return {reinterpret_cast<const char*>(bbflash_builtin_config), bbflash_builtin_config_size};
}

}  // namespace bbflash::config
