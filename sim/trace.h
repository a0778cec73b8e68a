#pragma once
// The trace of the simulated PC's hardware accesses: the shared trace writer
// (common/trace.h) under the simulator's names.

#include "common/trace.h"
#include "sim/virtual_clock.h"

namespace bbflash::sim {

using common::AllTraceKinds;
using common::DecimalTo;
using common::DefaultTraceKinds;
using common::FileTrace;
using common::FoldingTrace;
using common::AccessTargetTo;
using common::AccessWidthName;
using common::Hex;
using common::HexOfWidth;
using common::HexOfWidthTo;
using common::HexTo;
using common::IsPollKind;
using common::KindBit;
using common::ParseTraceKinds;
using common::StringTrace;
using common::TraceKind;
using common::TraceKindCount;
using common::TraceKindName;
using common::TraceKinds;
using common::TraceSink;

}  // namespace bbflash::sim
