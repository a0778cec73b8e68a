/*
 * Builds the parallel flash model that matches a part's kind. protected_at_start becomes
 * protect_all for byte parts and the starting software protection for page parts.
 */
#include "sim/flash_part.h"
#include "sim/parallel_byte_flash.h"
#include "sim/parallel_page_flash.h"

namespace bbflash::sim {

std::unique_ptr<ParallelFlash> MakeParallelFlash(const PartSpec& spec, VirtualClock& clock,
                                                 FlashFaults faults, bool protected_at_start) {
  switch (spec.kind) {
    case PartKind::ParallelPage:
      return std::make_unique<ParallelPageFlash>(spec, clock, std::move(faults), protected_at_start);
    case PartKind::ParallelByte:
      return std::make_unique<ParallelByteFlash>(spec, clock, std::move(faults), protected_at_start);
    case PartKind::SerialOpcode:
    case PartKind::SerialController:
      break;
  }
  // Callers must check for null, because both serial kinds fall through to here.
  return nullptr;  // a serial part is not on the parallel ROM lines
}

}  // namespace bbflash::sim
