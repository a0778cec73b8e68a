#pragma once
// A power-loss hook for the tests that lets the power stay on at every time
// it is told of, moving the power-loss time on by `step` (as a sweep's forking
// parent does), and notes the times it was called at.

#include <vector>

#include "sim/machine.h"

namespace bbflash::sim {

class NotingHook final : public PowerLossHook {
 public:
  explicit NotingHook(Nanos step) : step_(step) {}
  bool AtPowerLoss(VirtualClock& clock) override {
    calls.push_back(clock.now());
    clock.set_power_loss_at(clock.now() + step_);
    return false;
  }
  std::vector<Nanos> calls;

 private:
  Nanos step_;
};

}  // namespace bbflash::sim
