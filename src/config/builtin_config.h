#pragma once
// The configuration text the updater carries (config/builtin/mirelond.cfg).

#include <string_view>

namespace bbflash::config {

[[nodiscard]] std::string_view BuiltinConfigText();

}  // namespace bbflash::config
