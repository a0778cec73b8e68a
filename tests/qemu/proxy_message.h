#pragma once
// The messages QEMU 7.2's x-pci-proxy-dev exchanges with the process that
// serves a PCI function (QEMU's MPQemuMsg, native-endian x86-64): a 16-byte
// header (int32 command, int32 padding, uint64 payload size), the payload, and
// file descriptors riding on the header as SCM_RIGHTS. Every configuration
// access, BAR access and device reset waits for a RET reply carrying a uint64.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace bbflash::qemutest {

enum class ProxyCommand : std::int32_t {
  SyncSysmem = 0,  // guest RAM as file descriptors (no reply)
  Ret = 1,         // the reply
  ConfigWrite = 2,
  ConfigRead = 3,
  BarWrite = 4,
  BarRead = 5,
  SetIrqfd = 6,    // interrupt file descriptors (no reply)
  DeviceReset = 7,
};

// Configuration payload: uint32 offset, uint32 value, int32 length.
struct ConfigAccess {
  std::uint32_t offset = 0;
  std::uint32_t value = 0;
  std::int32_t length = 0;
};

// BAR payload: a guest physical address (memory) or a port (I/O), the value,
// the size in bytes, and whether it is a memory BAR.
struct BarAccess {
  std::uint64_t address = 0;
  std::uint64_t value = 0;
  std::uint32_t size = 0;
  bool memory = false;
};

struct ProxyMessage {
  ProxyCommand command = ProxyCommand::Ret;
  std::vector<std::uint8_t> payload;
  std::vector<int> fds;  // received with the message; the receiver owns them

  [[nodiscard]] bool ToConfig(ConfigAccess& out) const;
  [[nodiscard]] bool ToBar(BarAccess& out) const;
};

enum class ReadStatus { Message, Closed, Error };

// Reads one whole message from a stream socket (EINTR is retried only once
// the header has begun: a signal before it returns Error with errno EINTR).
[[nodiscard]] ReadStatus ReadMessage(int fd, ProxyMessage& out);
// Sends the RET reply carrying `value`. False when the socket is gone.
[[nodiscard]] bool SendReply(int fd, std::uint64_t value);
// Sends a request (tests play QEMU's side with it).
[[nodiscard]] bool SendMessage(int fd, ProxyCommand command, const void* payload, std::size_t size);
// The payloads as QEMU lays them out.
[[nodiscard]] std::vector<std::uint8_t> ConfigPayload(const ConfigAccess& a);
[[nodiscard]] std::vector<std::uint8_t> BarPayload(const BarAccess& a);

}  // namespace bbflash::qemutest
