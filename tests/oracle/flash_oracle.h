#pragma once
// The flash oracle: what a run of the updater must leave in a board's flash
// part, worked out from the rules of the image, the part and the board alone.
//
// It shares no code with the updater (src/) or the simulated PC (sim/): its
// board rules (which straps name a serial ROM and its size, which chips keep
// an HDCP area, how a permuted board wires the ROM lines to the part) are
// written here again, as the board and part data give them, so that a fault
// the updater and its own checks agree on still shows as a difference.
//
// The rules:
//   - Write length, in window offsets from 0:
//       serial ROM (the strap names a serial part): the size the strap names
//         (64 KB or 128 KB), less the top 1 KB on an HDCP chip;
//       parallel ROM (any other strap): the part's size but at most 64 KB;
//         on an HDCP chip 63 KB (0xFC00), at most the part's size.
//   - A successful update leaves the image at window offset 0, then 0xFF up to
//     the write length; every other byte of the part (the HDCP area, the part
//     past the write length, the part past what the window shows) as it was.
//   - An image longer than the write length cannot be written: the part stays
//     as it was. So does a serial part smaller than its write length (the
//     window repeats the part, so no write can verify).
//   - On a permuted board, window offset p reaches part address P(p) (within
//     each 64 KB block, physical address line k carrying the part's address bit
//     A[k]) and window data line j the part's data bit D[j]; the part's array
//     is compared in its own address order.
//   - A failed update (the run said so) may leave anything in the written
//     range and nothing else changed, unless it also said bytes outside it
//     could not be kept (then those may differ too, and the next run has to
//     say it put them back).
//
// Every function takes and returns the part's array in its own address order.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace bbflash::oracle {

using Bytes = std::vector<std::uint8_t>;

enum class Wiring { Straight, Permuted };

// One adapter and its part as the board is built.
struct Board {
  std::uint8_t strap = 4;         // the ROM-type strap (bits 20-23 of register 0xE4)
  std::uint16_t device_id = 0;    // the chip's PCI device ID
  Wiring wiring = Wiring::Straight;
  std::size_t part_size = 0;      // bytes the fitted part holds (0: no part)
};

// Board rules.
[[nodiscard]] bool StrapNamesSerial(std::uint8_t strap);
[[nodiscard]] std::size_t SerialSizeOfStrap(std::uint8_t strap);  // 0: not a serial strap
[[nodiscard]] bool KeepsHdcpArea(std::uint16_t device_id);

inline constexpr std::size_t WindowBytes = 0x20000;  // the ROM window: 128 KB
inline constexpr std::size_t HdcpBytes = 0x400;

struct Layout {
  bool serial = false;
  std::size_t write_length = 0;      // window offsets [0, write_length) are the update's
  std::size_t hdcp_begin = 0;        // window offsets [hdcp_begin, +HdcpBytes); valid when hdcp
  bool hdcp = false;
  std::size_t shown = 0;             // part bytes the window shows (parallel: at most 128 KB)
};
[[nodiscard]] Layout LayoutOf(const Board& board);

// The part address that window offset p reaches, and the byte the part holds
// when the window shows d.
[[nodiscard]] std::size_t PartAddress(Wiring wiring, std::size_t p);
[[nodiscard]] std::uint8_t PartByte(Wiring wiring, std::uint8_t d);

// The part addresses of window offsets [0, n) (n up to 128 KB), in window order.
[[nodiscard]] std::vector<std::size_t> PartAddresses(const Board& board, std::size_t n);

// The array a successful update leaves; empty when no update of this board
// with this image can succeed (the part stays as it was then).
[[nodiscard]] std::optional<Bytes> WrittenFlash(const Board& board, const Bytes& before,
                                                std::span<const std::uint8_t> image);

// What a run says became of the update.
enum class Claim {
  Written,          // written and verified
  Untouched,        // refused, already programmed, nothing found, or a board only listed
  Failed,           // the update failed; it said nothing of bytes outside the written range
  FailedSaidLost,   // the update failed and said bytes outside the written range were not kept
};
[[nodiscard]] const char* ClaimName(Claim claim);

// The differences between `after` and what the rules allow for `claim`, one
// line each (at most a handful of lines, then a count); empty when the flash
// is as it must be.
[[nodiscard]] std::vector<std::string> Judge(const Board& board, const Bytes& before, const Bytes& after,
                                             std::span<const std::uint8_t> image, Claim claim);

// Judge's lines joined for a test's message, named as the oracle's.
[[nodiscard]] std::string Explain(const std::vector<std::string>& lines);

}  // namespace bbflash::oracle
