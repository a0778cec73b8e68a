#pragma once
// The simulated PC's one clock. It advances only through what the program does
// to the machine; every run is exactly repeatable.

#include <cstdint>
#include <limits>

namespace bbflash::sim {

using Nanos = std::uint64_t;
inline constexpr Nanos Us = 1000;
inline constexpr Nanos Ms = 1000 * Us;
inline constexpr Nanos Sec = 1000 * Ms;
inline constexpr Nanos Never = std::numeric_limits<Nanos>::max();

// Thrown out of Advance when the run must stop; only the runner catches them.
struct MachineHung {};    // virtual time passed the machine's limit
struct PowerLost {};      // the machine's power-loss time was reached
struct MachineReset {};   // Restart worked: the program does not come back

class VirtualClock;

// Told when the clock reaches the power-loss time. Returns true to lose the
// power there (at clock.power_loss_at()); false to go on, having moved the
// power-loss time on (a sweep that forks at each cut moment of one run).
class PowerLossHook {
 public:
  virtual bool AtPowerLoss(VirtualClock& clock) = 0;

 protected:
  ~PowerLossHook() = default;
};

class VirtualClock {
 public:
  [[nodiscard]] Nanos now() const { return now_; }

  // Moves time on by the cost of one operation. Throws PowerLost when the
  // power-loss time is reached, MachineHung once past the limit.
  void Advance(Nanos ns) {
    now_ += ns;
    if (now_ >= stop_at_) [[unlikely]] Reached();
  }

  // How many steps of `step` (at most `max`) the clock can take one after
  // another before one of them reaches the power-loss time or passes the
  // limit: Advance(steps * step) then ends where those steps would, and none
  // of them would have thrown or called the hook.
  [[nodiscard]] std::uint64_t QuietSteps(Nanos step, std::uint64_t max) const {
    if (power_loss_at_ <= now_ || limit_ < now_) return 0;
    const Nanos last = power_loss_at_ - 1 < limit_ ? power_loss_at_ - 1 : limit_;  // the latest quiet time
    if (step == 0) return max;
    const std::uint64_t steps = (last - now_) / step;
    return steps < max ? steps : max;
  }

  void set_limit(Nanos limit) {
    limit_ = limit;
    Reckon();
  }
  [[nodiscard]] Nanos limit() const { return limit_; }
  void set_power_loss_at(Nanos at) {
    power_loss_at_ = at;
    Reckon();
  }
  [[nodiscard]] Nanos power_loss_at() const { return power_loss_at_; }
  // Not owned; null: the power goes at the power-loss time.
  void set_power_loss_hook(PowerLossHook* hook) { hook_ = hook; }

 private:
  // The time has reached the power-loss time or passed the limit.
  void Reached() {
    if (now_ >= power_loss_at_) {
      if (hook_ == nullptr || hook_->AtPowerLoss(*this)) {
        now_ = power_loss_at_;
        throw PowerLost{};
      }
    }
    if (now_ > limit_) throw MachineHung{};
  }
  // The first time Advance has to look at: the power-loss time, or the first
  // time past the limit.
  void Reckon() { stop_at_ = limit_ < power_loss_at_ ? limit_ + 1 : power_loss_at_; }

  Nanos now_ = 0;
  Nanos limit_ = 600 * Sec;
  Nanos power_loss_at_ = Never;
  Nanos stop_at_ = 600 * Sec + 1;
  PowerLossHook* hook_ = nullptr;
};

}  // namespace bbflash::sim
