/*
 * Simulates a JEDEC byte-program flash part with chip erase. Read, Write and LosePower each call
 * Settle first, so an operation whose deadline has passed on the shared clock is committed before
 * anything else happens. Outside Busy and ProgramSetup, every write goes to seq_, which decodes
 * unlock cycles into commands that switch the mode. StartBusy records the target, data and
 * deadline of a program or erase. Settle commits it, and LosePower commits only the share that
 * elapsed time allows.
 */
#include "sim/parallel_byte_flash.h"

#include <bit>

namespace bbflash::sim {

ParallelByteFlash::ParallelByteFlash(const PartSpec& spec, VirtualClock& clock, FlashFaults faults,
                                     bool protect_all)
    : ParallelFlash(spec, clock, std::move(faults)), seq_(spec.unlock_mask), protect_all_(protect_all) {
  // SetMode also sets reads_array_, so the constructor calls it rather than relying on the default
  // of mode_.
  SetMode(Mode::Reading);
}

bool ParallelByteFlash::IsProtected(std::uint32_t offset) const {
  if (protect_all_) return true;
  for (const SectorRange& r : faults_.protected_sectors) {
    // Subtracting first avoids overflow in r.offset + r.size; offset 0x1800 in a range at 0x1000
    // of size 0x800 gives 0x800, which is not below 0x800, so it is outside.
    if (offset >= r.offset && offset - r.offset < r.size) return true;
  }
  return false;
}

void ParallelByteFlash::StartBusy(BusyKind kind, std::uint32_t addr, std::uint8_t data) {
  SetMode(Mode::Busy);
  busy_ = kind;
  target_ = addr;
  data_ = data;
  busy_start_ = clock_.now();
  // A program into a protected sector is dropped: the part is back in read
  // mode after a short while with the byte unchanged.
  program_dropped_ = kind == BusyKind::Program && IsProtected(addr);
  const Nanos length = program_dropped_          ? ProtectedProgramTime
                       : kind == BusyKind::Program ? ProgramTime()
                                                 : EraseTime();
  // With the hang fault the deadline is Never, so the part stays busy and LosePower leaves the
  // cells alone.
  busy_until_ = faults_.hang ? Never : busy_start_ + length;
  // Starting the toggle clear means the first status read has bit 6 clear.
  toggle_ = false;
}

void ParallelByteFlash::EraseUpTo(std::uint32_t end) {
  for (std::uint32_t o = 0; o < end; ++o) {
    if (!IsProtected(o)) StoreCell(o, 0xFF);
  }
}

void ParallelByteFlash::Settle() {
  if (mode_ != Mode::Busy || clock_.now() < busy_until_) return;
  if (busy_ == BusyKind::Program) {
    // Programming can only clear bits: old 0xF0 with data 0x3C stores 0x30.
    if (!program_dropped_) StoreCell(target_, static_cast<std::uint8_t>(array_[target_] & data_));
  } else {
    EraseUpTo(spec_.size);
  }
  SetMode(Mode::Reading);
}

std::uint8_t ParallelByteFlash::Read(std::uint32_t addr) {
  Settle();
  // The mask assumes spec_.size is a power of two; for size 0x20000, address 0x3FFFF wraps to
  // 0x1FFFF.
  addr &= spec_.size - 1;
  switch (mode_) {
    case Mode::Reading:
    case Mode::ProgramSetup:
      return array_[addr];
    case Mode::ProductId:
      // Odd addresses give the high byte of spec_.id and even addresses give the low byte.
      return static_cast<std::uint8_t>((addr & 1) != 0 ? spec_.id >> 8 : spec_.id & 0xFF);
    case Mode::Busy: {
      // bit 7: complement of the bit being programmed (0 while erasing);
      // bit 6 toggles on every read.
      const std::uint8_t bit7 = busy_ == BusyKind::Program ? (~data_ & 0x80) : 0;
      const auto status = static_cast<std::uint8_t>(bit7 | (toggle_ ? 0x40 : 0));
      toggle_ = !toggle_;
      return status;
    }
  }
  return 0xFF;
}

void ParallelByteFlash::Write(std::uint32_t addr, std::uint8_t value) {
  Settle();
  addr &= spec_.size - 1;
  switch (mode_) {
    case Mode::Busy:
      // A write while busy is counted and dropped, and it never reaches the command decoder.
      ++counters_.commands_ignored;
      return;
    case Mode::ProgramSetup:
      // Any address takes the byte. The count rises even when the sector is protected and the
      // program is then dropped.
      ++counters_.bytes_programmed;
      StartBusy(BusyKind::Program, addr, value);
      return;
    case Mode::Reading:
    case Mode::ProductId:
      break;
  }
  switch (seq_.Take(addr, value)) {
    case JedecCommand::Pending:
      return;
    case JedecCommand::Reset:
    case JedecCommand::LoneReset:
      SetMode(Mode::Reading);
      return;
    case JedecCommand::ProductId:
      SetMode(Mode::ProductId);
      return;
    case JedecCommand::Program:
      SetMode(Mode::ProgramSetup);
      return;
    case JedecCommand::ChipErase:
      ++counters_.erases;
      StartBusy(BusyKind::Erase, 0, 0xFF);
      return;
    case JedecCommand::ProtectOff:  // not a command of these parts
    // ProtectOff and plain data both leave ID mode as well as being ignored.
    case JedecCommand::Plain:       // data without the program command
      SetMode(Mode::Reading);
      ++counters_.commands_ignored;
      return;
  }
}

void ParallelByteFlash::LosePower() {
  // Settling first lets an operation that already finished commit normally, so only one still
  // running is cut.
  Settle();
  if (mode_ == Mode::Busy && busy_until_ != Never) {
    const Nanos elapsed = clock_.now() - busy_start_;
    const Nanos length = busy_until_ - busy_start_;
    if (busy_ == BusyKind::Program && program_dropped_) {
      // a refused program never touched the cell
    } else if (busy_ == BusyKind::Program) {
      // The bits to clear go from bit 0 upwards; those done by now stay clear.
      const std::uint8_t old = array_[target_];
      auto to_clear = static_cast<std::uint8_t>(old & ~data_);
      // Elapsed time scales the number of bits cleared: four bits to clear with 30 of 100 ns
      // elapsed gives 120/100 = 1, so only bit 0 is cleared.
      auto n = static_cast<int>(static_cast<Nanos>(std::popcount(to_clear)) * elapsed / length);
      std::uint8_t value = old;
      for (int bit = 0; bit < 8 && n > 0; ++bit) {
        const auto m = static_cast<std::uint8_t>(1u << bit);
        if ((to_clear & m) != 0) {
          value = static_cast<std::uint8_t>(value & ~m);
          --n;
        }
      }
      StoreCell(target_, value);
    } else if (busy_ == BusyKind::Erase) {
      for (std::uint32_t o = 0; o < spec_.size; ++o) {
        // Unlike the program cut, this calls CutEraseCell on every unprotected byte and does not
        // scale by elapsed time.
        if (!IsProtected(o)) StoreCell(o, CutEraseCell(o, array_[o]));
      }
    }
  }
  // A hung operation never got to the cells.
  SetMode(Mode::Reading);
  // Unlock cycles that were part-way through are forgotten, so the next command must start from
  // its first cycle.
  seq_.Clear();
}

}  // namespace bbflash::sim
