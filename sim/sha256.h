#pragma once
// SHA-256 for the simulated PC's results (common/sha256.h).

#include "common/sha256.h"

namespace bbflash::sim {

using common::Sha256;
using common::Sha256Hex;

}  // namespace bbflash::sim
