/*
 * Reads and writes the proxy protocol's messages over a stream socket. Each message is a 16-byte
 * header, with the command at offset 0 and the payload size at offset 8, followed by the payload.
 * ReadMessage takes the header and any SCM_RIGHTS descriptors with one recvmsg, completes a short
 * header and the payload with ReadAll, and refuses payloads over MaxPayload. SendMessage builds
 * the header and payload in one buffer for WriteAll. ToConfig/ToBar and ConfigPayload/BarPayload
 * are inverse views of the same fixed layouts, in native byte order.
 */
#include "proxy_message.h"

#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

namespace bbflash::qemutest {
namespace {

constexpr std::size_t HeaderSize = 16;
// This bounds both directions: a received header announcing more yields Error with errno EPROTO
// before anything is allocated, and SendMessage refuses a larger size.
constexpr std::size_t MaxPayload = 256;  // the largest QEMU sends (SYNC_SYSMEM) is 192
constexpr std::size_t MaxFds = 8;
constexpr std::size_t ConfigPayloadSize = 12;
constexpr std::size_t BarPayloadSize = 24;

// memcpy rather than a cast, because offsets such as 8 or 20 into a byte vector need not be
// aligned for T.
template <typename T>
T Load(const std::uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

template <typename T>
void Store(std::uint8_t* p, T v) {
  std::memcpy(p, &v, sizeof v);
}

// Reads exactly n bytes; false at end of stream or on an error.
bool ReadAll(int fd, std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    const ssize_t got = read(fd, p, n);
    if (got < 0 && errno == EINTR) continue;
    // A zero return is end of stream, so a peer closing mid-message ends the loop with false
    // instead of spinning.
    if (got <= 0) return false;
    p += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

bool WriteAll(int fd, const std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    // MSG_NOSIGNAL makes a closed peer fail with EPIPE instead of raising SIGPIPE, so fd must be a
    // socket.
    const ssize_t put = send(fd, p, n, MSG_NOSIGNAL);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    p += put;
    n -= static_cast<std::size_t>(put);
  }
  return true;
}

}  // namespace

bool ProxyMessage::ToConfig(ConfigAccess& out) const {
  if (payload.size() < ConfigPayloadSize) return false;
  out.offset = Load<std::uint32_t>(payload.data());
  out.value = Load<std::uint32_t>(payload.data() + 4);
  out.length = Load<std::int32_t>(payload.data() + 8);
  return true;
}

bool ProxyMessage::ToBar(BarAccess& out) const {
  // 8 + 8 + 4 bytes of fields, one memory byte at offset 20, and three bytes of padding make the
  // 24.
  if (payload.size() < BarPayloadSize) return false;
  out.address = Load<std::uint64_t>(payload.data());
  out.value = Load<std::uint64_t>(payload.data() + 8);
  out.size = Load<std::uint32_t>(payload.data() + 16);
  out.memory = payload[20] != 0;
  return true;
}

ReadStatus ReadMessage(int fd, ProxyMessage& out) {
  std::uint8_t header[HeaderSize];
  alignas(cmsghdr) std::uint8_t control[CMSG_SPACE(MaxFds * sizeof(int))];
  iovec iov{header, HeaderSize};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  // Only this call can collect descriptors, since they ride the header; MSG_CMSG_CLOEXEC marks
  // them close-on-exec.
  const ssize_t got = recvmsg(fd, &msg, MSG_CMSG_CLOEXEC);
  if (got == 0) return ReadStatus::Closed;
  if (got < 0) return errno == ECONNRESET ? ReadStatus::Closed : ReadStatus::Error;
  out.fds.clear();
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    // Three descriptors give cmsg_len == CMSG_LEN(12), so n = 12 / 4 = 3.
    const std::size_t n = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (std::size_t i = 0; i < n; ++i) out.fds.push_back(Load<int>(CMSG_DATA(c) + i * sizeof(int)));
  }
  // A short first read, for example got == 10, fetches the last 6 header bytes; on failure the
  // descriptors already in out.fds stay there for the caller to close.
  if (static_cast<std::size_t>(got) < HeaderSize &&
      !ReadAll(fd, header + got, HeaderSize - static_cast<std::size_t>(got))) {
    return ReadStatus::Closed;
  }
  // Header bytes 4..7 are padding and are not read.
  out.command = static_cast<ProxyCommand>(Load<std::int32_t>(header));
  const auto size = Load<std::uint64_t>(header + 8);
  if (size > MaxPayload) {
    errno = EPROTO;
    return ReadStatus::Error;
  }
  out.payload.resize(size);
  if (size > 0 && !ReadAll(fd, out.payload.data(), size)) return ReadStatus::Closed;
  return ReadStatus::Message;
}

bool SendMessage(int fd, ProxyCommand command, const void* payload, std::size_t size) {
  if (size > MaxPayload) return false;
  // Zero-initialised so the header's padding goes out as zeros.
  std::array<std::uint8_t, HeaderSize + MaxPayload> bytes{};
  Store(bytes.data(), static_cast<std::int32_t>(command));
  Store(bytes.data() + 8, static_cast<std::uint64_t>(size));
  if (size > 0) std::memcpy(bytes.data() + HeaderSize, payload, size);
  // Header and payload leave in one WriteAll; a SendReply sends 16 + 8 = 24 bytes.
  return WriteAll(fd, bytes.data(), HeaderSize + size);
}

bool SendReply(int fd, std::uint64_t value) { return SendMessage(fd, ProxyCommand::Ret, &value, sizeof value); }

std::vector<std::uint8_t> ConfigPayload(const ConfigAccess& a) {
  std::array<std::uint8_t, ConfigPayloadSize> p{};
  Store(p.data(), a.offset);
  Store(p.data() + 4, a.value);
  Store(p.data() + 8, a.length);
  return {p.begin(), p.end()};
}

std::vector<std::uint8_t> BarPayload(const BarAccess& a) {
  std::array<std::uint8_t, BarPayloadSize> p{};
  Store(p.data(), a.address);
  Store(p.data() + 8, a.value);
  Store(p.data() + 16, a.size);
  // Stored as 0 or 1, while ToBar reads any nonzero byte as true.
  p[20] = a.memory ? 1 : 0;
  return {p.begin(), p.end()};
}

}  // namespace bbflash::qemutest
