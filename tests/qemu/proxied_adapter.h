#pragma once
// One display adapter of a simulated PC, served to a QEMU guest through
// x-pci-proxy-dev: the guest's configuration accesses reach the adapter's
// configuration space, and its BAR accesses (guest physical addresses, ports)
// reach the simulated PC's bus, which decodes them from that same
// configuration space, so the frame buffer, I/O ports, register block and ROM
// window answer where the guest's firmware and kernel put them.
//
// Two things are the proxy's own, not the guest's:
//  - QEMU 7.2 sizes "BAR 6" at offset 0x28 (0x10 + 6 * 4) instead of 0x30:
//    a write of all ones there is answered with the ROM window's size mask,
//    so that QEMU registers the expansion ROM; writes at 0x28 go no further.
//  - A one-byte configuration read at 0xFF is a mark from the guest's test
//    script: it ends a phase, and the phase's writes are summed up (marks()).
//  - A two-byte configuration read at 0xFE is the test script's question how
//    far the write has gone: it is answered with the number of page write
//    cycles the adapter's part has begun since the server started (at most
//    0xFFFF), so that the script can act at a given page (a signal).
//
// Only the access widths a real adapter of this kind is driven with are
// served: memory 1 and 4 bytes (naturally aligned), I/O reads of 4 bytes and
// writes of 1. Any other access is answered all ones or dropped, and listed in
// unexpected() once per kind and place, so that a test sees it.

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "proxy_message.h"
#include "sim/machine.h"

namespace bbflash::qemutest {

// The writes one phase of the guest made to the adapter, and where the memory
// writes landed: the ROM window at each base it had, the register block, the
// frame buffer, nothing.
struct PhaseWrites {
  std::uint64_t config = 0;
  std::uint64_t memory = 0;
  std::uint64_t io = 0;
  std::set<std::uint32_t> rom_bases;
  bool registers = false;
  bool frame_buffer = false;
  bool nowhere = false;
};

class ProxiedAdapter {
 public:
  ProxiedAdapter(sim::Machine& machine, std::size_t adapter);

  // Serves one request; true with `reply` set when QEMU waits for a reply.
  bool Serve(const ProxyMessage& message, std::uint64_t& reply);

  // The writes of each phase that a mark ended, in order.
  [[nodiscard]] const std::vector<PhaseWrites>& marks() const { return marks_; }
  // Whether a mark has been seen (the phase before the first is the boot's).
  [[nodiscard]] bool marked() const { return marked_; }
  [[nodiscard]] const PhaseWrites& current() const { return current_; }
  // Accesses the adapter is never driven with, one line per kind and place.
  [[nodiscard]] const std::vector<std::string>& unexpected() const { return unexpected_; }
  [[nodiscard]] std::uint64_t accesses() const { return accesses_; }
  [[nodiscard]] std::uint8_t devfn() const { return devfn_; }

 private:
  std::uint32_t ConfigRead(const ConfigAccess& a);
  void ConfigWrite(const ConfigAccess& a);
  std::uint64_t BarRead(const BarAccess& a);
  void BarWrite(const BarAccess& a);
  void Reset();
  void Unexpected(const std::string& line);

  sim::Machine& machine_;
  std::size_t index_;
  std::uint8_t bus_;
  std::uint8_t devfn_;
  bool sizing_rom_ = false;
  bool marked_ = false;
  PhaseWrites current_;
  std::vector<PhaseWrites> marks_;
  std::vector<std::string> unexpected_;
  std::uint64_t accesses_ = 0;
};

}  // namespace bbflash::qemutest
