// The flash oracle against the board and part data it is written from: the
// permuted wiring's worked values, the write length of every kind of board,
// and a judge that sees a single wrong byte wherever it lies.

#include "oracle/flash_oracle.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace bbflash::oracle {
namespace {

TEST(FlashOracle, PermutedWiringGivesTheBoardsWorkedValues) {
  // Window offsets at which the part sees the command addresses, and the
  // window bytes that reach it as the command bytes.
  struct Address {
    std::size_t window, part;
  };
  const Address addresses[] = {{0x2DAA, 0x5555}, {0xC255, 0x2AAA}, {0x0000, 0x0000}, {0x0400, 0x0001},
                               {0xD255, 0xAAAA}, {0xFFFF, 0xFFFF}, {0xFBFF, 0xFFFE}, {0x12DAA, 0x15555}};
  for (const Address& a : addresses) {
    SCOPED_TRACE(a.window);
    EXPECT_EQ(PartAddress(Wiring::Permuted, a.window), a.part);
    EXPECT_EQ(PartAddress(Wiring::Straight, a.window), a.window);
  }
  struct Data {
    std::uint8_t window, part;
  };
  const Data data[] = {{0xD2, 0xAA}, {0x2D, 0x55}, {0x48, 0x90}, {0x78, 0xF0}, {0x00, 0x00}, {0xFF, 0xFF}};
  for (const Data& d : data) {
    SCOPED_TRACE(static_cast<int>(d.window));
    EXPECT_EQ(PartByte(Wiring::Permuted, d.window), d.part);
    EXPECT_EQ(PartByte(Wiring::Straight, d.window), d.window);
  }
}

TEST(FlashOracle, WriteLengthFollowsTheStrapThePartAndTheChip) {
  constexpr std::uint16_t Plain = 0x0501, Hdcp1 = 0x0521, Hdcp2 = 0x0531;
  struct Case {
    const char* name;
    Board board;
    bool serial;
    std::size_t write_length;
    bool hdcp;
    std::size_t hdcp_begin;
  };
  const Case cases[] = {
      {"parallel 128 KB", {4, Plain, Wiring::Straight, 0x20000}, false, 0x10000, false, 0},
      {"parallel 256 KB", {8, Plain, Wiring::Straight, 0x40000}, false, 0x10000, false, 0},
      {"parallel 64 KB", {14, Plain, Wiring::Straight, 0x10000}, false, 0x10000, false, 0},
      {"parallel 32 KB", {4, Plain, Wiring::Straight, 0x8000}, false, 0x8000, false, 0},
      {"No ROM strap takes the parallel path", {0, Plain, Wiring::Straight, 0x20000}, false, 0x10000, false, 0},
      {"parallel 128 KB, HDCP chip", {4, Hdcp1, Wiring::Straight, 0x20000}, false, 0xFC00, true, 0xFC00},
      {"parallel 64 KB, HDCP chip", {4, Hdcp2, Wiring::Permuted, 0x10000}, false, 0xFC00, true, 0xFC00},
      {"parallel 32 KB, HDCP chip", {4, Hdcp1, Wiring::Straight, 0x8000}, false, 0x8000, false, 0},
      {"serial 128 KB strap", {11, Plain, Wiring::Straight, 0x20000}, true, 0x20000, false, 0},
      {"serial 128 KB strap, HDCP chip", {9, Hdcp2, Wiring::Straight, 0x20000}, true, 0x1FC00, true, 0x1FC00},
      {"serial 64 KB strap", {12, Plain, Wiring::Straight, 0x10000}, true, 0x10000, false, 0},
      {"serial 64 KB strap, HDCP chip", {12, Hdcp1, Wiring::Straight, 0x10000}, true, 0xFC00, true, 0xFC00},
      {"serial strap naming more than the part", {5, Plain, Wiring::Straight, 0x10000}, true, 0x20000, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Layout l = LayoutOf(c.board);
    EXPECT_EQ(l.serial, c.serial);
    EXPECT_EQ(l.write_length, c.write_length);
    EXPECT_EQ(l.hdcp, c.hdcp);
    if (c.hdcp) {
      EXPECT_EQ(l.hdcp_begin, c.hdcp_begin);
    }
  }
}

Bytes Pattern(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(0x3C ^ (i * 7) ^ (i >> 9));
  return b;
}

TEST(FlashOracle, WrittenFlashHoldsImageFillAndEverythingElseAsItWas) {
  const Bytes image = {0x55, 0xAA, 0x48, 0x12};
  const Bytes before = Pattern(0x20000);
  // Straight 128 KB parallel part: image, 0xFF to 64 KB, the upper 64 KB as it was.
  const std::optional<Bytes> straight = WrittenFlash({4, 0x0501, Wiring::Straight, 0x20000}, before, image);
  ASSERT_TRUE(straight.has_value());
  EXPECT_EQ((*straight)[1], 0xAA);
  EXPECT_EQ((*straight)[3], 0x12);
  EXPECT_EQ((*straight)[4], 0xFF);
  EXPECT_EQ((*straight)[0xFFFF], 0xFF);
  EXPECT_EQ((*straight)[0x10000], before[0x10000]);
  // Permuted, HDCP chip: window offsets 0-3 (image bytes 0x55 0xAA 0x48 0x12)
  // reach part addresses 0, 2, 4 and 6 (line k carries bit A[k]), as the part's own bits.
  const std::optional<Bytes> permuted = WrittenFlash({4, 0x0521, Wiring::Permuted, 0x20000}, before, image);
  ASSERT_TRUE(permuted.has_value());
  EXPECT_EQ((*permuted)[0x0000], 0xA5);
  EXPECT_EQ((*permuted)[0x0002], 0x5A);
  EXPECT_EQ((*permuted)[0x0004], 0x90);
  EXPECT_EQ((*permuted)[0x0006], 0x22);
  EXPECT_EQ((*permuted)[0x5555], 0xFF);  // window 0x2DAA: fill
  // Window 0xFC00-0xFFFF (the HDCP area) reaches these part addresses.
  std::size_t kept = 0;
  for (std::size_t p = 0xFC00; p < 0x10000; ++p) {
    const std::size_t a = PartAddress(Wiring::Permuted, p);
    EXPECT_EQ((*permuted)[a], before[a]) << p;
    ++kept;
  }
  EXPECT_EQ(kept, 0x400u);
  EXPECT_EQ((*permuted)[0x1ABCD], before[0x1ABCD]);
  // Serial 128 KB strap on a plain chip: the whole part is written.
  const std::optional<Bytes> serial = WrittenFlash({11, 0x0501, Wiring::Straight, 0x20000}, before, image);
  ASSERT_TRUE(serial.has_value());
  EXPECT_EQ((*serial)[0x1FFFF], 0xFF);
  // No update can succeed: an image longer than a 32 KB part, or a serial
  // part smaller than its strap says.
  EXPECT_FALSE(WrittenFlash({4, 0x0501, Wiring::Straight, 0x8000}, Pattern(0x8000), Bytes(0x8001, 0)).has_value());
  EXPECT_FALSE(WrittenFlash({5, 0x0501, Wiring::Straight, 0x10000}, Pattern(0x10000), image).has_value());
}

TEST(FlashOracle, JudgeSeesOneWrongByteWhereverItLies) {
  constexpr std::size_t None = static_cast<std::size_t>(-1);  // no byte changed
  const Bytes image = Pattern(0xD000);
  const Bytes before = Pattern(0x20000);
  const Board hdcp_permuted{4, 0x0531, Wiring::Permuted, 0x20000};
  const Board serial_hdcp{9, 0x0521, Wiring::Straight, 0x20000};
  const Board parallel{4, 0x0501, Wiring::Straight, 0x20000};
  struct Case {
    const char* name;
    Board board;
    std::size_t window;  // the byte changed, as a window offset
    Claim claim;
    bool passes;
  };
  const Case cases[] = {
      {"nothing changed", parallel, None, Claim::Written, true},
      {"first image byte", parallel, 0, Claim::Written, false},
      {"last image byte", parallel, 0xCFFF, Claim::Written, false},
      {"first fill byte", parallel, 0xD000, Claim::Written, false},
      {"last fill byte", parallel, 0xFFFF, Claim::Written, false},
      {"first byte past the write", parallel, 0x10000, Claim::Written, false},
      {"last byte of the part", parallel, 0x1FFFF, Claim::Written, false},
      {"failed run: a byte of the written range", parallel, 0x1234, Claim::Failed, true},
      {"failed run: the first byte past it", parallel, 0x10000, Claim::Failed, false},
      {"failed run said it lost bytes outside", parallel, 0x10000, Claim::FailedSaidLost, true},
      {"untouched: a byte of the written range", parallel, 0x10, Claim::Untouched, false},
      {"permuted: last fill byte", hdcp_permuted, 0xFBFF, Claim::Written, false},
      {"permuted: first HDCP byte", hdcp_permuted, 0xFC00, Claim::Written, false},
      {"permuted: last HDCP byte", hdcp_permuted, 0xFFFF, Claim::Written, false},
      {"permuted failed run: last fill byte", hdcp_permuted, 0xFBFF, Claim::Failed, true},
      {"permuted failed run: an HDCP byte", hdcp_permuted, 0xFE01, Claim::Failed, false},
      {"serial HDCP: last fill byte", serial_hdcp, 0x1FBFF, Claim::Written, false},
      {"serial HDCP: first HDCP byte", serial_hdcp, 0x1FC00, Claim::Written, false},
      {"serial HDCP failed run: last HDCP byte", serial_hdcp, 0x1FFFF, Claim::Failed, false},
      {"serial HDCP failed run: last fill byte", serial_hdcp, 0x1FBFF, Claim::Failed, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes start = c.claim == Claim::Written ? *WrittenFlash(c.board, before, image) : before;
    Bytes after = start;
    if (c.window != None) {
      const std::size_t a = PartAddress(c.board.wiring, c.window);
      after[a] = static_cast<std::uint8_t>(after[a] ^ 0x01);
    }
    const std::vector<std::string> lines = Judge(c.board, before, after, image, c.claim);
    EXPECT_EQ(lines.empty(), c.passes) << Explain(lines);
  }
}

TEST(FlashOracle, JudgeRefusesAWriteThatCannotHaveHappened) {
  const Board small{4, 0x0501, Wiring::Straight, 0x8000};
  const Bytes before = Pattern(0x8000);
  EXPECT_FALSE(Judge(small, before, before, Pattern(0xD000), Claim::Written).empty());
  EXPECT_TRUE(Judge(small, before, before, Pattern(0xD000), Claim::Untouched).empty());
  EXPECT_FALSE(Judge(small, before, Pattern(0x10000), Pattern(0xD000), Claim::Untouched).empty());
}

}  // namespace
}  // namespace bbflash::oracle
