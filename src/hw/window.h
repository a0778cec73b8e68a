#pragma once
// A window onto 0x20000 bytes of physical memory, as MapPhysical hands it out.
//
// Every Read/Write is one device access, made exactly once, at its width and in
// program order. On hardware whose windows are plain memory the access is a
// single volatile load or store (MmioAccess); on the simulated PC it reaches the
// device that decodes the address (BusAccess). The platform picks one at build
// time, so the hardware build pays nothing per access.

#include <cstdint>

namespace bbflash::hw {

inline constexpr std::uint32_t WindowSize = 0x20000;

// Where window accesses go on a platform whose physical memory is not directly
// addressable (the simulated PC).
class WindowBus {
 public:
  virtual ~WindowBus() = default;
  virtual std::uint8_t MemRead8(std::uint32_t phys) = 0;
  virtual std::uint32_t MemRead32(std::uint32_t phys) = 0;
  virtual void MemWrite8(std::uint32_t phys, std::uint8_t value) = 0;
  virtual void MemWrite32(std::uint32_t phys, std::uint32_t value) = 0;
  // `n` byte reads of phys, phys + 1, ... in that order: each one the access
  // MemRead8 makes (a bus may take a run of them more cheaply, as long as
  // every access, its cost and its answer stay the same).
  virtual void MemReadBytes(std::uint32_t phys, std::uint32_t n, std::uint8_t* out) {
    for (std::uint32_t k = 0; k < n; ++k) out[k] = MemRead8(phys + k);
  }
  // Byte reads of phys, phys + 1, ... up to `n`, stopping after the first that
  // differs from want[k]: the number that matched (the reads are those of
  // the loop written out here).
  virtual std::uint32_t MemMatchBytes(std::uint32_t phys, std::uint32_t n, const std::uint8_t* want) {
    std::uint32_t k = 0;
    while (k < n && MemRead8(phys + k) == want[k]) ++k;
    return k;
  }
};

// Who sees every access of a memory-mapped window when a platform records its
// accesses (a trace); no one otherwise.
class WindowObserver {
 public:
  virtual ~WindowObserver() = default;
  virtual void WindowRead(std::uint32_t phys, unsigned width, std::uint32_t value) = 0;
  virtual void WindowWrite(std::uint32_t phys, unsigned width, std::uint32_t value) = 0;
};

// Plain memory-mapped access: one volatile load or store per call. With an
// observer (a traced run) each access is also told to it, after it is made.
class MmioAccess {
 public:
  MmioAccess() = default;
  explicit MmioAccess(volatile std::uint8_t* base, WindowObserver* observer = nullptr, std::uint32_t phys = 0)
      : base_(base), observer_(observer), phys_(phys) {}
  [[nodiscard]] bool valid() const { return base_ != nullptr; }
  [[nodiscard]] std::uint8_t Read8(std::uint32_t off) const {
    const std::uint8_t v = base_[off];
    if (observer_ != nullptr) [[unlikely]] observer_->WindowRead(phys_ + off, 1, v);
    return v;
  }
  [[nodiscard]] std::uint32_t Read32(std::uint32_t off) const {
    const std::uint32_t v = *reinterpret_cast<volatile std::uint32_t*>(base_ + off);
    if (observer_ != nullptr) [[unlikely]] observer_->WindowRead(phys_ + off, 4, v);
    return v;
  }
  void ReadBytes(std::uint32_t off, std::uint32_t n, std::uint8_t* out) const {
    for (std::uint32_t k = 0; k < n; ++k) out[k] = Read8(off + k);
  }
  [[nodiscard]] std::uint32_t MatchBytes(std::uint32_t off, std::uint32_t n, const std::uint8_t* want) const {
    std::uint32_t k = 0;
    while (k < n && Read8(off + k) == want[k]) ++k;
    return k;
  }
  void Write8(std::uint32_t off, std::uint8_t v) const {
    base_[off] = v;
    if (observer_ != nullptr) [[unlikely]] observer_->WindowWrite(phys_ + off, 1, v);
  }
  void Write32(std::uint32_t off, std::uint32_t v) const {
    *reinterpret_cast<volatile std::uint32_t*>(base_ + off) = v;
    if (observer_ != nullptr) [[unlikely]] observer_->WindowWrite(phys_ + off, 4, v);
  }
  [[nodiscard]] volatile std::uint8_t* base() const { return base_; }
  [[nodiscard]] std::uint32_t phys_base() const { return phys_; }

 private:
  volatile std::uint8_t* base_ = nullptr;
  WindowObserver* observer_ = nullptr;
  std::uint32_t phys_ = 0;
};

// Access through a WindowBus: the physical address of the window plus the offset.
class BusAccess {
 public:
  BusAccess() = default;
  BusAccess(WindowBus* bus, std::uint32_t phys_base) : bus_(bus), base_(phys_base) {}
  [[nodiscard]] bool valid() const { return bus_ != nullptr; }
  [[nodiscard]] std::uint8_t Read8(std::uint32_t off) const { return bus_->MemRead8(base_ + off); }
  [[nodiscard]] std::uint32_t Read32(std::uint32_t off) const { return bus_->MemRead32(base_ + off); }
  void ReadBytes(std::uint32_t off, std::uint32_t n, std::uint8_t* out) const {
    bus_->MemReadBytes(base_ + off, n, out);
  }
  [[nodiscard]] std::uint32_t MatchBytes(std::uint32_t off, std::uint32_t n, const std::uint8_t* want) const {
    return bus_->MemMatchBytes(base_ + off, n, want);
  }
  void Write8(std::uint32_t off, std::uint8_t v) const { bus_->MemWrite8(base_ + off, v); }
  void Write32(std::uint32_t off, std::uint32_t v) const { bus_->MemWrite32(base_ + off, v); }
  [[nodiscard]] std::uint32_t phys_base() const { return base_; }

 private:
  WindowBus* bus_ = nullptr;
  std::uint32_t base_ = 0;
};

template <class Access>
class BasicWindow {
 public:
  BasicWindow() = default;  // the null window: a failed mapping
  explicit BasicWindow(Access access) : access_(access) {}

  [[nodiscard]] bool valid() const { return access_.valid(); }
  explicit operator bool() const { return valid(); }

  [[nodiscard]] std::uint8_t Read8(std::uint32_t off) const { return access_.Read8(off); }
  [[nodiscard]] std::uint32_t Read32(std::uint32_t off) const { return access_.Read32(off); }
  // Read8 of off, off + 1, ..., off + n - 1, in that order, into out.
  void ReadBytes(std::uint32_t off, std::uint32_t n, std::uint8_t* out) const { access_.ReadBytes(off, n, out); }
  // Read8 of off + k for k = 0, 1, ... while the byte read equals want[k],
  // at most n reads: the number of bytes that matched. The read that
  // differed, when there is one, is made (as `while (k < n && Read8(off + k)
  // == want[k]) ++k;` makes it).
  [[nodiscard]] std::uint32_t MatchBytes(std::uint32_t off, std::uint32_t n, const std::uint8_t* want) const {
    return access_.MatchBytes(off, n, want);
  }
  void Write8(std::uint32_t off, std::uint8_t v) const { access_.Write8(off, v); }
  void Write32(std::uint32_t off, std::uint32_t v) const { access_.Write32(off, v); }

  [[nodiscard]] const Access& access() const { return access_; }

 private:
  Access access_{};
};

// Read8 of off .. off + n - 1, in that order: how many differ from want[k].
template <class Access>
[[nodiscard]] std::uint32_t CountDifferingBytes(const BasicWindow<Access>& w, std::uint32_t off, std::uint32_t n,
                                                const std::uint8_t* want) {
  std::uint8_t got[1024];
  std::uint32_t differ = 0;
  for (std::uint32_t k = 0; k < n;) {
    const std::uint32_t c = n - k < sizeof got ? n - k : static_cast<std::uint32_t>(sizeof got);
    w.ReadBytes(off + k, c, got);
    for (std::uint32_t j = 0; j < c; ++j) differ += got[j] != want[k + j] ? 1 : 0;
    k += c;
  }
  return differ;
}

// Read8 of off + k for k = 0, 1, ... while the byte read is `value`, at most
// n reads: the number that were (the read that was not is made).
template <class Access>
[[nodiscard]] std::uint32_t MatchByteValue(const BasicWindow<Access>& w, std::uint32_t off, std::uint32_t n,
                                           std::uint8_t value) {
  std::uint8_t want[1024];
  for (std::uint8_t& b : want) b = value;
  std::uint32_t k = 0;
  while (k < n) {
    const std::uint32_t c = n - k < sizeof want ? n - k : static_cast<std::uint32_t>(sizeof want);
    const std::uint32_t m = w.MatchBytes(off + k, c, want);
    k += m;
    if (m < c) break;
  }
  return k;
}

#if defined(BBFLASH_MMIO_WINDOWS)
using Window = BasicWindow<MmioAccess>;
#else
using Window = BasicWindow<BusAccess>;
#endif

}  // namespace bbflash::hw
