// The device server's side of x-pci-proxy-dev without QEMU: messages go
// through a real socket pair in QEMU's layout, and the answers come from a
// simulated PC's adapter.

#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "part_clock.h"
#include "proxied_adapter.h"
#include "proxy_message.h"
#include "sim/display_adapter.h"
#include "sim/machine.h"
#include "sim/machine_file.h"

namespace bbflash::qemutest {
namespace {

class ProxiedAdapterTest : public ::testing::Test {
 protected:
  ProxiedAdapterTest()
      : machine_(sim::ParseMachineText("[[adapter]]\nbus = 0\ndevice = 5\ndevice_id = 0x0501\n"
                                       "strap = 4\nflash = \"AT29C010A\"\n",
                                       "test.toml")),
        adapter_(machine_, 0) {
    int sv[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    qemu_ = sv[0];
    server_ = sv[1];
    machine_.adapter(0).flash()->array()[0x100] = 0x5A;
  }
  ~ProxiedAdapterTest() override {
    close(qemu_);
    close(server_);
  }

  // QEMU's side: sends the request, the server serves it, QEMU reads the reply.
  std::uint64_t Request(ProxyCommand command, const std::vector<std::uint8_t>& payload) {
    EXPECT_TRUE(SendMessage(qemu_, command, payload.data(), payload.size()));
    ProxyMessage m;
    EXPECT_EQ(ReadMessage(server_, m), ReadStatus::Message);
    std::uint64_t reply = 0;
    EXPECT_TRUE(adapter_.Serve(m, reply));
    EXPECT_TRUE(SendReply(server_, reply));
    ProxyMessage r;
    EXPECT_EQ(ReadMessage(qemu_, r), ReadStatus::Message);
    EXPECT_EQ(r.command, ProxyCommand::Ret);
    EXPECT_EQ(r.payload.size(), 8u);
    std::uint64_t value = 0;
    std::memcpy(&value, r.payload.data(), 8);
    return value;
  }
  std::uint32_t ConfigRead(std::uint32_t off, int len) {
    return static_cast<std::uint32_t>(Request(ProxyCommand::ConfigRead, ConfigPayload({off, 0, len})));
  }
  void ConfigWrite(std::uint32_t off, std::uint32_t v, int len) {
    (void)Request(ProxyCommand::ConfigWrite, ConfigPayload({off, v, len}));
  }
  std::uint64_t BarRead(std::uint64_t addr, std::uint32_t size, bool memory = true) {
    return Request(ProxyCommand::BarRead, BarPayload({addr, 0, size, memory}));
  }
  void BarWrite(std::uint64_t addr, std::uint64_t v, std::uint32_t size, bool memory = true) {
    (void)Request(ProxyCommand::BarWrite, BarPayload({addr, v, size, memory}));
  }

  sim::Machine machine_;
  ProxiedAdapter adapter_;
  int qemu_ = -1;
  int server_ = -1;
};

TEST_F(ProxiedAdapterTest, SizesEveryBarAsQemuDoesIncludingTheRomAt0x28) {
  // QEMU's probe: read, write all ones, read the mask, write the original back.
  struct Bar {
    std::uint32_t off;
    std::uint32_t mask;
  };
  for (const Bar& b : {Bar{0x10, 0xFF000000u}, Bar{0x14, 0xFFFFFF01u}, Bar{0x18, 0xFFFE0000u},
                       Bar{0x1C, 0}, Bar{0x28, ~(sim::RomWindowSize - 1)}}) {
    const std::uint32_t orig = ConfigRead(b.off, 4);
    ConfigWrite(b.off, 0xFFFFFFFFu, 4);
    EXPECT_EQ(ConfigRead(b.off, 4), b.mask) << std::hex << b.off;
    ConfigWrite(b.off, orig, 4);
    EXPECT_EQ(ConfigRead(b.off, 4), orig) << std::hex << b.off;
  }
  // The guest sees the ROM BAR at 0x30, as on hardware.
  ConfigWrite(0x30, 0xFFFFFFFEu, 4);
  EXPECT_EQ(ConfigRead(0x30, 4), 0xFFFE0000u);
  EXPECT_EQ(ConfigRead(0x00, 2), 0x5A56u);
  EXPECT_EQ(ConfigRead(0x02, 2), 0x0501u);
  EXPECT_TRUE(adapter_.unexpected().empty());
}

TEST_F(ProxiedAdapterTest, BarAccessesReachTheRomWindowWhereTheConfigurationPutsIt) {
  ConfigWrite(0x30, 0xFEB00000u | 1u, 4);
  ConfigWrite(0x04, 0x0003, 2);
  EXPECT_EQ(BarRead(0xFEB00100u, 1), 0x5Au);
  EXPECT_EQ(BarRead(0xFEB00100u, 4), 0xFFFFFF5Au);
  // Switched off, the window answers nothing there.
  ConfigWrite(0x30, 0xFEB00000u, 4);
  EXPECT_EQ(BarRead(0xFEB00100u, 1), 0xFFu);
  EXPECT_TRUE(adapter_.unexpected().empty());
}

TEST_F(ProxiedAdapterTest, AccessesOfOtherWidthsAreNotServedAndAreListed) {
  ConfigWrite(0x30, 0xFEB00000u | 1u, 4);
  ConfigWrite(0x04, 0x0003, 2);
  const std::uint64_t before = machine_.adapter(0).parallel_flash()->counters().commands_ignored;
  EXPECT_EQ(BarRead(0xFEB00100u, 2), 0xFFFFu);
  EXPECT_EQ(BarRead(0xFEB00101u, 4), 0xFFFFFFFFu);  // misaligned
  BarWrite(0xFEB05555u, 0xAAAA, 2);
  EXPECT_EQ(BarRead(0xC000u, 1, false), 0xFFu);
  EXPECT_EQ(machine_.adapter(0).parallel_flash()->counters().commands_ignored, before);
  const std::vector<std::string> want = {
      "a 2-byte memory read at 0xFEB00100", "a 4-byte memory read at 0xFEB00101",
      "a 2-byte memory write at 0xFEB05555", "a 1-byte I/O read at 0xC000"};
  EXPECT_EQ(adapter_.unexpected(), want);
}

TEST_F(ProxiedAdapterTest, MarksEndPhasesAndSumUpTheirWrites) {
  ConfigWrite(0x04, 0x0003, 2);  // before the first mark: the boot's, not summed
  (void)ConfigRead(0xFF, 1);
  (void)ConfigRead(0x00, 4);
  (void)BarRead(0xC0E0, 4, false);
  (void)ConfigRead(0xFF, 1);
  ConfigWrite(0x30, 0xFEB00001u, 4);
  BarWrite(0xFEB05555u, 0xAA, 1);
  (void)ConfigRead(0xFF, 1);
  ASSERT_EQ(adapter_.marks().size(), 2u);
  EXPECT_EQ(adapter_.marks()[0].config + adapter_.marks()[0].memory + adapter_.marks()[0].io, 0u);
  EXPECT_EQ(adapter_.marks()[1].config, 1u);
  EXPECT_EQ(adapter_.marks()[1].memory, 1u);
  EXPECT_EQ(adapter_.marks()[1].rom_bases, std::set<std::uint32_t>{0xFEB00000u});
  EXPECT_FALSE(adapter_.marks()[1].registers || adapter_.marks()[1].frame_buffer || adapter_.marks()[1].nowhere);
}

// The device server's time between page bytes (part_clock.h): a page load of
// the AT29C010A (150 µs byte-load window) through the ROM window, with one
// long host gap after its 64th byte. The time the host's scheduler kept QEMU
// or the server waiting does not count; the guest's own pause does, and the
// part then ends the load there as it would on a board.
TEST_F(ProxiedAdapterTest, APageLoadOutlivesSchedulerWaitsButNotTheGuestsOwnPause) {
  struct Case {
    const char* what;
    std::uint64_t gap_ns;     // host time between byte 63 and byte 64
    std::uint64_t waited_ns;  // of it, QEMU and the server waiting to run
    bool whole_page;          // every byte of the page is the one loaded
  };
  constexpr std::uint64_t Ms = 1'000'000;
  const Case cases[] = {
      {"400 ms descheduled", 400 * Ms, 400 * Ms - 20'000, true},
      {"2 s descheduled, more waits than the gap (threads waiting at once)", 2000 * Ms, 3000 * Ms, true},
      {"100 us of the guest's own, inside the window", 100'000, 0, true},
      {"400 ms of the guest's own", 400 * Ms, 0, false},
      {"400 ms, half of it the guest's own", 400 * Ms, 200 * Ms, false},
  };
  constexpr std::uint32_t Rom = 0xFEB00000u;
  constexpr std::uint32_t Regs = 0xFEA00000u;
  constexpr std::uint32_t Page = 0x2000u;  // one 128-byte page of the part
  ConfigWrite(0x30, Rom | 1u, 4);
  ConfigWrite(0x18, Regs, 4);
  ConfigWrite(0x04, 0x0002, 2);
  BarWrite(Regs + 0x30, 0x80, 4);  // the adapter's ROM write gate open
  std::uint32_t page = Page;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PartClock part_clock;
    std::uint64_t host = machine_.clock().now() + 1'000'000;
    // What the device server does around each access (device_server.cpp).
    const auto access = [&](bool write, std::uint64_t gap, std::uint64_t waited) {
      host += gap;
      const std::uint64_t target = part_clock.Access(write, host, part_clock.discounting() ? waited : 0);
      if (target > machine_.clock().now()) machine_.clock().Advance(target - machine_.clock().now());
    };
    const auto write = [&](std::uint32_t offset, std::uint8_t v, std::uint64_t gap, std::uint64_t waited) {
      access(true, gap, waited);
      BarWrite(Rom + offset, v, 1);
    };
    write(0x5555, 0xAA, 20'000, 0);
    write(0x2AAA, 0x55, 20'000, 0);
    write(0x5555, 0xA0, 20'000, 0);
    std::vector<std::uint8_t> want(128);
    for (std::uint32_t i = 0; i < 128; ++i) {
      want[i] = static_cast<std::uint8_t>(i * 7 + 3);
      const bool paused = i == 64;
      write(page + i, want[i], paused ? c.gap_ns : 20'000, paused ? c.waited_ns : 10'000);
    }
    // The guest polls until the write cycle is over (a read ends any load).
    for (int poll = 0; poll < 30; ++poll) {
      access(false, Ms, 0);
      (void)BarRead(Rom + page + 127, 1);
    }
    const std::uint8_t* cells = machine_.adapter(0).flash()->array().data() + page;
    const std::vector<std::uint8_t> got(cells, cells + 128);
    if (c.whole_page) {
      EXPECT_EQ(got, want);
    } else {
      EXPECT_TRUE(std::equal(want.begin(), want.begin() + 64, got.begin()));
      for (std::uint32_t i = 64; i < 128; ++i) EXPECT_NE(got[i], want[i]) << i;
    }
    page += 128;
  }
  EXPECT_TRUE(adapter_.unexpected().empty());
}

TEST(ProxyMessage, ReadsAHeaderWithFileDescriptorsAndTheNoReplyCommands) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  int pipefd[2];
  ASSERT_EQ(pipe(pipefd), 0);
  // SET_IRQFD with two descriptors on its header, as QEMU sends it.
  std::uint8_t header[16] = {6};
  iovec iov{header, sizeof header};
  alignas(cmsghdr) std::uint8_t control[CMSG_SPACE(2 * sizeof(int))] = {};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  cmsghdr* c = CMSG_FIRSTHDR(&msg);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(2 * sizeof(int));
  std::memcpy(CMSG_DATA(c), pipefd, sizeof pipefd);
  ASSERT_EQ(sendmsg(sv[0], &msg, 0), 16);
  ProxyMessage m;
  ASSERT_EQ(ReadMessage(sv[1], m), ReadStatus::Message);
  EXPECT_EQ(m.command, ProxyCommand::SetIrqfd);
  EXPECT_EQ(m.fds.size(), 2u);
  for (const int fd : m.fds) close(fd);
  close(pipefd[0]);
  close(pipefd[1]);
  close(sv[0]);
  EXPECT_EQ(ReadMessage(sv[1], m), ReadStatus::Closed);
  close(sv[1]);
}

}  // namespace
}  // namespace bbflash::qemutest
