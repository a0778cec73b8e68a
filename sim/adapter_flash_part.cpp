// Fitting the part a machine file names. Kept apart from the adapter itself so
// that the adapter can be built and tested with a part handed in directly.

#include <stdexcept>
#include <string>

#include "sim/display_adapter.h"
#include "sim/part_catalogue.h"

namespace bbflash::sim {

std::unique_ptr<FlashPart> MakeAdapterFlash(const AdapterConfig& cfg, VirtualClock& clock) {
  if (cfg.flash == "none") return nullptr;
  const PartSpec* spec = FindPart(cfg.flash);
  if (spec == nullptr) throw std::invalid_argument("unknown flash part: " + cfg.flash);
  const bool serial = spec->kind == PartKind::SerialOpcode || spec->kind == PartKind::SerialController;
  // Parallel parts start protected, serial parts unprotected, unless the machine says.
  const bool protect = cfg.protect.value_or(!serial);
  if (serial) return MakeSerialFlash(*spec, clock, cfg.faults.flash, protect);
  return MakeParallelFlash(*spec, clock, cfg.faults.flash, protect);
}

DisplayAdapter::DisplayAdapter(const AdapterConfig& cfg, VirtualClock& clock)
    : DisplayAdapter(cfg, clock, MakeAdapterFlash(cfg, clock)) {}

}  // namespace bbflash::sim
