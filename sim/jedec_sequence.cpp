/*
 * Decodes JEDEC command cycles one write at a time: Take advances step_ through the unlock pair,
 * the command byte and, after Setup, the repeated unlock. Any cycle that does not fit falls
 * through to TakeIdle, which restarts the decoder so that same write can begin a new command.
 */
#include "sim/jedec_sequence.h"

namespace bbflash::sim {

// step_ is reset first, so a write that begins nothing leaves the decoder idle; F0 at any address
// is a LoneReset.
JedecCommand JedecSequence::TakeIdle(std::uint32_t addr, std::uint8_t value) {
  step_ = JedecStep::Idle;
  if (value == jedec::Reset) return JedecCommand::LoneReset;
  if (value == jedec::Unlock1 && At(addr, jedec::UnlockAddr1)) {
    step_ = JedecStep::Unlock1;
    return JedecCommand::Pending;
  }
  return JedecCommand::Plain;
}

JedecCommand JedecSequence::Take(std::uint32_t addr, std::uint8_t value) {
  const bool at1 = At(addr, jedec::UnlockAddr1);
  const bool at2 = At(addr, jedec::UnlockAddr2);
  switch (step_) {
    case JedecStep::Idle:
      break;
    case JedecStep::Unlock1:
      if (at2 && value == jedec::Unlock2) {
        step_ = JedecStep::Unlock2;
        return JedecCommand::Pending;
      }
      break;
    case JedecStep::Unlock2:
      // The command byte must fall on the first unlock address; A0 at 0x2AAA falls through to
      // TakeIdle and is reported Plain.
      if (!at1) break;
      step_ = JedecStep::Idle;
      switch (value) {
        case jedec::Program: return JedecCommand::Program;
        case jedec::ProductId: return JedecCommand::ProductId;
        case jedec::Reset: return JedecCommand::Reset;
        case jedec::Setup: step_ = JedecStep::Setup; return JedecCommand::Pending;
        default: break;
      }
      break;
    case JedecStep::Setup:
      if (at1 && value == jedec::Unlock1) {
        step_ = JedecStep::SetupUnlock1;
        return JedecCommand::Pending;
      }
      break;
    case JedecStep::SetupUnlock1:
      if (at2 && value == jedec::Unlock2) {
        step_ = JedecStep::SetupUnlock2;
        return JedecCommand::Pending;
      }
      break;
    case JedecStep::SetupUnlock2:
      if (at1 && value == jedec::ChipErase) {
        step_ = JedecStep::Idle;
        return JedecCommand::ChipErase;
      }
      if (at1 && value == jedec::ProtectOff) {
        step_ = JedecStep::Idle;
        return JedecCommand::ProtectOff;
      }
      break;
  }
  // A broken cycle may start over; a second AA at 0x5555 during Unlock1 returns Pending as a fresh
  // Unlock1.
  return TakeIdle(addr, value);
}

}  // namespace bbflash::sim
