#pragma once
// The trace of the simulated PC's hardware accesses: the shared trace writer
// (common/trace.h) under the simulator's names.

#include "common/trace.h"
#include "sim/virtual_clock.h"

namespace bbflash::sim {

using common::FileTrace;
using common::Hex;
using common::HexOfWidth;
using common::StringTrace;
using common::TraceSink;

}  // namespace bbflash::sim
