#pragma once
// The one way from the updater to the machine: PCI configuration space, windows
// onto physical memory, I/O ports, time, the keyboard, the privilege level and
// the restart.

#include <cstdint>
#include <string>
#include <vector>

#include "hw/window.h"

namespace bbflash::hw {

class HardwarePort {
 public:
  virtual ~HardwarePort() = default;

  // 0 under plain DOS, 3 in a DOS box.
  virtual int PrivilegeLevel() = 0;

  // Configuration reads answer all ones of their width on failure. Word offsets
  // have bit 0 cleared, dword offsets bits 0-1, before they reach the bus.
  virtual std::uint8_t PciReadByte(std::uint8_t bus, std::uint8_t devfn, std::uint8_t off) = 0;
  virtual std::uint16_t PciReadWord(std::uint8_t bus, std::uint8_t devfn, std::uint8_t off) = 0;
  virtual std::uint32_t PciReadDword(std::uint8_t bus, std::uint8_t devfn, std::uint8_t off) = 0;
  virtual void PciWriteByte(std::uint8_t bus, std::uint8_t devfn, std::uint8_t off, std::uint8_t v) = 0;
  virtual void PciWriteWord(std::uint8_t bus, std::uint8_t devfn, std::uint8_t off, std::uint16_t v) = 0;
  virtual void PciWriteDword(std::uint8_t bus, std::uint8_t devfn, std::uint8_t off, std::uint32_t v) = 0;

  // Always WindowSize bytes; the low 4 bits of the address are ignored.
  // Returns the null window on failure.
  [[nodiscard]] virtual Window MapPhysical(std::uint32_t phys) = 0;
  virtual void UnmapPhysical(Window window) = 0;

  virtual std::uint32_t PortRead32(std::uint16_t port) = 0;
  virtual void PortWrite8(std::uint16_t port, std::uint8_t v) = 0;

  // Busy waits on the platform clock (see DosClock for the DOS rules).
  virtual void WaitMs(std::uint32_t ms) = 0;
  // Milliseconds since program start; 0xFFFFFFFF once the count no longer fits.
  virtual std::uint32_t ClockMs() = 0;

  // True while a key is waiting; the key is not consumed.
  virtual bool KeyWaiting() = 0;

  // Does not come back when it works.
  virtual void Restart() = 0;

  // A small store of named records that outlives the run and a power loss (the
  // update's recovery records). Names are short, of letters, digits and '-'.
  // WriteRecord returns true once the record is durable (a record of that name
  // is replaced); ReadRecord false when there is none; RemoveRecord true when
  // no record of that name is left. Where the records live is the platform's
  // business. A platform without a store says so: every write fails. Each
  // platform implements them all, so a port that wraps another cannot drop
  // the records by leaving one out.
  virtual bool WriteRecord(const std::string& name, const std::vector<std::uint8_t>& bytes) = 0;
  virtual bool ReadRecord(const std::string& name, std::vector<std::uint8_t>& bytes) = 0;
  virtual bool RemoveRecord(const std::string& name) = 0;
  [[nodiscard]] virtual std::vector<std::string> RecordNames() = 0;
};

}  // namespace bbflash::hw
