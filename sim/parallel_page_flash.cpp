/*
 * Simulates a JEDEC page-write part with software data protection. Write sends bytes through seq_
 * until a Program command or plain data opens a page load. Loaded bytes collect in latch_ and
 * loaded_ within one page. The load ends when the byte window lapses in Settle, on a read, or on a
 * write to another page, and a timed write cycle then starts. FinishCycle rewrites the whole page,
 * and LosePower keeps only the bytes written by the cut.
 */
#include "sim/parallel_page_flash.h"

namespace bbflash::sim {

ParallelPageFlash::ParallelPageFlash(const PartSpec& spec, VirtualClock& clock, FlashFaults faults,
                                     bool protected_at_start)
    : ParallelFlash(spec, clock, std::move(faults)),
      seq_(spec.unlock_mask),
      protection_(protected_at_start && !faults_.unprotectable),
      latch_(spec.page, 0xFF),
      loaded_(spec.page, 0) {
  SetMode(Mode::Reading);
}

Nanos ParallelPageFlash::LoadWindow() const {
  // A byte_load_window in the faults overrides the part's own window.
  return faults_.byte_load_window.value_or(spec_.byte_load_window);
}

Nanos ParallelPageFlash::CycleTime() const {
  return cycle_ == CycleKind::Program ? ProgramTime() : EraseTime();
}

std::uint8_t ParallelPageFlash::UnloadedByte(std::uint32_t offset, std::uint8_t old) const {
  if (spec_.unloaded_bytes_erased) return 0xFF;
  // Deterministic garbage, different from the old byte in at least one bit.
  std::uint64_t x = (std::uint64_t{offset} << 20) ^ (cycle_number_ * 0x9E3779B97F4A7C15ULL);
  x ^= x >> 29;
  x *= 0xBF58476D1CE4E5B9ULL;
  x ^= x >> 32;
  // The value mixes the offset with cycle_number_. Setting bit 0 makes old ^ mix always differ
  // from old in bit 0.
  const auto mix = static_cast<std::uint8_t>(x | 1);
  return static_cast<std::uint8_t>(old ^ mix);
}

std::uint8_t ParallelPageFlash::NewByte(std::uint32_t i) const {
  const std::uint32_t offset = page_base_ + i;
  // A byte not loaded this time does not keep its old value; UnloadedByte decides what it becomes.
  return loaded_[i] != 0 ? latch_[i] : UnloadedByte(offset, array_[offset]);
}

void ParallelPageFlash::OpenLoad(Nanos at) {
  SetMode(Mode::PageLoad);
  page_latched_ = false;
  loaded_.assign(spec_.page, 0);
  loaded_count_ = 0;
  // The window is timed from the command, so a Program command followed by no bytes still closes.
  last_load_ = at;
}

void ParallelPageFlash::LoadByte(std::uint32_t addr, std::uint8_t value) {
  if (!page_latched_) {
    // The first byte fixes the page. With a page of 0x80, address 0x1234 gives base 0x1200, so the
    // page size must be a power of two.
    page_base_ = addr & ~(spec_.page - 1);
    page_latched_ = true;
  }
  const std::uint32_t i = addr - page_base_;
  latch_[i] = value;
  if (loaded_[i] == 0) {
    loaded_[i] = 1;
    ++loaded_count_;
  }
  last_byte_ = value;
  last_load_ = clock_.now();
}

void ParallelPageFlash::EndLoad(Nanos at) {
  seq_.Clear();
  // An empty load starts no cycle. Protection set by the Program command stays on.
  if (loaded_count_ == 0) {
    SetMode(Mode::Reading);
    page_latched_ = false;
    return;
  }
  ++counters_.pages_programmed;
  counters_.bytes_programmed += loaded_count_;
  // The last byte loaded becomes the poll byte, so polling shows its complement in bit 7.
  StartCycle(CycleKind::Program, at, last_byte_);
}

void ParallelPageFlash::StartCycle(CycleKind kind, Nanos at, std::uint8_t poll_byte) {
  SetMode(Mode::WriteCycle);
  cycle_ = kind;
  cycle_start_ = at;
  busy_until_ = faults_.hang ? Never : at + CycleTime();
  poll_byte_ = poll_byte;
  toggle_ = false;
}

void ParallelPageFlash::FinishCycle() {
  if (cycle_ == CycleKind::Program) {
    // The cycle rewrites all page bytes, loaded or not.
    for (std::uint32_t i = 0; i < spec_.page; ++i) StoreCell(page_base_ + i, NewByte(i));
  } else {
    // A chip erase sets every byte to 0xFF and ignores protection here.
    for (std::uint32_t o = 0; o < spec_.size; ++o) StoreCell(o, 0xFF);
  }
  // Advancing the count gives the next cycle different garbage.
  ++cycle_number_;
  SetMode(Mode::Reading);
  page_latched_ = false;
}

void ParallelPageFlash::Settle() {
  const Nanos now = clock_.now();
  // The cycle starts when the window closed, not at the later settle time. The test is strict, so
  // a byte exactly at the window edge still loads.
  if (mode_ == Mode::PageLoad && now > last_load_ + LoadWindow()) EndLoad(last_load_ + LoadWindow());
  // This runs after the load check, so one Settle can both start a cycle that closed long ago and
  // finish it.
  if (mode_ == Mode::WriteCycle && now >= busy_until_) FinishCycle();
}

std::uint8_t ParallelPageFlash::PollValue() {
  // Poll byte 0x5A gives 0x9A, then 0xDA: bit 7 is inverted, bit 6 toggles, and the other bits are
  // unchanged.
  const auto value = static_cast<std::uint8_t>(((poll_byte_ ^ 0x80) & ~0x40) | (toggle_ ? 0x40 : 0));
  toggle_ = !toggle_;
  return value;
}

std::uint8_t ParallelPageFlash::Read(std::uint32_t addr) {
  Settle();
  addr &= spec_.size - 1;
  switch (mode_) {
    case Mode::Reading:
      return array_[addr];
    case Mode::ProductId:
      return static_cast<std::uint8_t>((addr & 1) != 0 ? spec_.id >> 8 : spec_.id & 0xFF);
    case Mode::PageLoad:
      EndLoad(clock_.now());
      // If nothing was loaded, EndLoad went back to reading, so the array answers.
      return mode_ == Mode::WriteCycle ? PollValue() : array_[addr];
    case Mode::WriteCycle:
      return PollValue();
  }
  return 0xFF;
}

void ParallelPageFlash::Write(std::uint32_t addr, std::uint8_t value) {
  Settle();
  addr &= spec_.size - 1;
  switch (mode_) {
    case Mode::WriteCycle:
      ++counters_.commands_ignored;
      return;
    case Mode::PageLoad:
      // The write is compared against page_base_ only after the first byte has fixed the page.
      if (page_latched_ && (addr & ~(spec_.page - 1)) != page_base_) {
        EndLoad(clock_.now());  // a write to another page ends the load and is lost
        ++counters_.commands_ignored;
      } else {
        LoadByte(addr, value);
      }
      return;
    case Mode::Reading:
    case Mode::ProductId:
      break;
  }
  switch (seq_.Take(addr, value)) {
    case JedecCommand::Pending:
      return;
    case JedecCommand::Reset:
      SetMode(Mode::Reading);
      return;
    case JedecCommand::LoneReset:
      // F0 alone leaves ID mode; in read mode it is data like any other byte.
      if (mode_ == Mode::ProductId) {
        SetMode(Mode::Reading);
        return;
      }
      // With protection on, data needs the command, so a lone F0 byte is ignored.
      if (protection_) {
        ++counters_.commands_ignored;
        return;
      }
      OpenLoad(clock_.now());
      LoadByte(addr, value);
      return;
    case JedecCommand::ProductId:
      SetMode(Mode::ProductId);
      return;
    case JedecCommand::Program:
      // Issuing the Program command turns protection on, unless the part is unprotectable.
      if (!faults_.unprotectable) protection_ = true;
      OpenLoad(clock_.now());
      return;
    case JedecCommand::ProtectOff:
      protection_ = false;
      SetMode(Mode::Reading);
      return;
    case JedecCommand::ChipErase:
      ++counters_.erases;
      StartCycle(CycleKind::Erase, clock_.now(), 0xFF);
      return;
    case JedecCommand::Plain:
      if (mode_ == Mode::ProductId || protection_) {
        // a wrong cycle ends ID mode; with protection on, data needs the command
        SetMode(Mode::Reading);
        ++counters_.commands_ignored;
        return;
      }
      OpenLoad(clock_.now());
      LoadByte(addr, value);
      return;
  }
}

void ParallelPageFlash::LosePower() {
  Settle();
  const Nanos now = clock_.now();
  if (mode_ == Mode::WriteCycle && busy_until_ != Never) {
    // A page cycle clears the page first, then writes the new bytes in address
    // order: what was done by now stays. A cut erase leaves the whole part
    // indeterminate.
    const Nanos elapsed = now - cycle_start_;
    const Nanos length = busy_until_ - cycle_start_;
    if (cycle_ == CycleKind::Program) {
      // The page is written in address order: page 64 with 25 of 100 ns elapsed gives 16 new
      // bytes, and the rest become unloaded bytes.
      const auto done = static_cast<std::uint32_t>(spec_.page * elapsed / length);
      for (std::uint32_t i = 0; i < spec_.page; ++i) {
        const std::uint32_t o = page_base_ + i;
        StoreCell(o, i < done ? NewByte(i) : UnloadedByte(o, array_[o]));
      }
    } else {
      for (std::uint32_t o = 0; o < spec_.size; ++o) StoreCell(o, CutEraseCell(o, array_[o]));
    }
    // A cut cycle also advances the count, so later garbage differs.
    ++cycle_number_;
  }
  // A hung cycle never got to the cells; the page latch is lost; protection
  // is kept (it is non-volatile).
  SetMode(Mode::Reading);
  seq_.Clear();
  page_latched_ = false;
  // The latch is lost, so no later EndLoad can count stale bytes.
  loaded_count_ = 0;
}

}  // namespace bbflash::sim
