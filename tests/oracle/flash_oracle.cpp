/*
 * Predicts and judges a board's flash contents from the board description alone. The ROM-type
 * strap and device ID decide whether the part is serial, how many bytes an update writes and
 * whether a 1 KB HDCP area is kept apart; LayoutOf gathers these into a Layout. PartAddress and
 * PartByte carry window offsets and data bytes through a permuted board's wiring, and serial
 * boards are always taken as straight. WrittenFlash builds the flash a successful update must
 * leave. Judge compares a run's result against what its claim allows and returns readable
 * difference lines, which Explain joins.
 */
#include "oracle/flash_oracle.h"

#include <algorithm>
#include <array>
#include <cstdio>

namespace bbflash::oracle {
namespace {

// The ROM-type strap values whose part is serial, and the size each names.
struct SerialStrap {
  std::uint8_t strap;
  std::size_t size;
};
// Entries are matched against the strap's low four bits only, so any strap whose low nibble is
// absent names a parallel part.
constexpr std::array<SerialStrap, 8> SerialStraps = {{
    {5, 0x20000},   // ATMEL
    {6, 0x20000},   // ST
    {7, 0x20000},   // NEXFLASH
    {9, 0x20000},   // AT25F1024
    {10, 0x20000},  // AT45DB011
    {11, 0x20000},  // ST M25P10
    {12, 0x10000},  // ST M25P05
    {15, 0x20000},  // ISSI NX25F011B
}};

// The two chips whose ROM keeps a 1 KB HDCP area.
constexpr std::array<std::uint16_t, 2> HdcpChips = {0x0521, 0x0531};

constexpr std::size_t ParallelMaxWrite = 0x10000;
// Stops 1 KB short of 64 KB, so a parallel update on an HDCP chip leaves the top 1 KB of the first
// block unwritten.
constexpr std::size_t ParallelHdcpWrite = 0xFC00;
constexpr std::size_t Block = 0x10000;  // the permutation acts within each 64 KB block

// Permuted board: physical address line k carries the part's address bit
// AddressLine[k]; physical data line j carries the part's data bit DataLine[j].
constexpr std::array<int, 16> AddressLine = {1, 2, 3, 4, 5, 6, 7, 12, 14, 13, 0, 8, 15, 10, 11, 9};
// Example: physical data bit 3 carries the part's bit 4, and physical bit 7 carries the part's bit
// 3.
constexpr std::array<int, 8> DataLine = {0, 1, 2, 4, 5, 6, 7, 3};

constexpr std::size_t MaxLines = 8;  // difference lines before a count

std::string Hex(std::size_t v) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "0x%zX", v);
  return buf;
}

std::string Byte(std::uint8_t v) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "0x%02X", v);
  return buf;
}

// For each part address, the first window offset below 128 KB that reaches
// it (npos: the window never shows it).
constexpr std::size_t NotShown = static_cast<std::size_t>(-1);

// Offsets are scanned upward and only the first hit is kept, so a part smaller than the window,
// which repeats in it, reports its lowest offset. A zero-sized part yields an empty vector.
std::vector<std::size_t> WindowOffsets(const Board& board) {
  std::vector<std::size_t> offset(board.part_size, NotShown);
  const bool serial = StrapNamesSerial(board.strap);
  const Wiring wiring = serial ? Wiring::Straight : board.wiring;
  for (std::size_t p = 0; p < WindowBytes && board.part_size != 0; ++p) {
    const std::size_t a = PartAddress(wiring, p) % board.part_size;
    if (offset[a] == NotShown) offset[a] = p;
  }
  return offset;
}

std::string Region(const Board& board, const Layout& layout, std::size_t image_len, std::size_t window) {
  if (window == NotShown) return "past what the ROM window shows";
  (void)board;
  // The write range is tested first, so the HDCP label only applies to offsets at or past the
  // write length.
  if (window < layout.write_length) return window < image_len ? "image" : "0xFF fill";
  if (layout.hdcp && window >= layout.hdcp_begin && window < layout.hdcp_begin + HdcpBytes) return "HDCP area";
  return "outside the written range";
}

}  // namespace

bool StrapNamesSerial(std::uint8_t strap) { return SerialSizeOfStrap(strap) != 0; }

std::size_t SerialSizeOfStrap(std::uint8_t strap) {
  for (const SerialStrap& s : SerialStraps) {
    // Example: strap 0x1C has low nibble 12 and names a 0x10000-byte serial part.
    if (s.strap == (strap & 0x0F)) return s.size;
  }
  return 0;
}

bool KeepsHdcpArea(std::uint16_t device_id) {
  return std::find(HdcpChips.begin(), HdcpChips.end(), device_id) != HdcpChips.end();
}

Layout LayoutOf(const Board& board) {
  Layout l;
  l.serial = StrapNamesSerial(board.strap);
  l.hdcp = KeepsHdcpArea(board.device_id);
  if (l.serial) {
    const std::size_t named = SerialSizeOfStrap(board.strap);
    // Example: strap 6 on chip 0x0521 names 0x20000 bytes, and the write stops HdcpBytes short of
    // that.
    l.write_length = l.hdcp ? named - HdcpBytes : named;
    l.hdcp_begin = named - HdcpBytes;
    l.shown = std::min(board.part_size, WindowBytes);
  } else {
    // Example: a 0x8000-byte parallel part without HDCP gets a write length of 0x8000.
    l.write_length = l.hdcp ? std::min(ParallelHdcpWrite, board.part_size)
                            : std::min(ParallelMaxWrite, board.part_size);
    l.hdcp_begin = ParallelHdcpWrite;
    l.shown = std::min(board.part_size, WindowBytes);
    // A part of less than 64 KB has no byte at the HDCP area's window offsets
    // of its own (the window repeats it): nothing is kept apart there.
    if (board.part_size < ParallelMaxWrite) l.hdcp = false;
  }
  return l;
}

std::size_t PartAddress(Wiring wiring, std::size_t p) {
  if (wiring == Wiring::Straight) return p;
  // Bits at and above 64 KB pass unchanged; only the low 16 address bits are permuted. Example: p
  // = 0x10001 sets bit 0, which goes to bit 1, giving 0x10002.
  std::size_t a = p & ~(Block - 1);
  for (std::size_t k = 0; k < AddressLine.size(); ++k) {
    if (p & (std::size_t{1} << k)) a |= std::size_t{1} << AddressLine[k];
  }
  return a;
}

// Example: 0x08 (bit 3) becomes 0x10, and 0x80 (bit 7) becomes 0x08.
std::uint8_t PartByte(Wiring wiring, std::uint8_t d) {
  if (wiring == Wiring::Straight) return d;
  unsigned v = 0;
  for (std::size_t j = 0; j < DataLine.size(); ++j) {
    if (d & (1u << j)) v |= 1u << DataLine[j];
  }
  return static_cast<std::uint8_t>(v);
}

std::vector<std::size_t> PartAddresses(const Board& board, std::size_t n) {
  const Wiring wiring = StrapNamesSerial(board.strap) ? Wiring::Straight : board.wiring;
  std::vector<std::size_t> out(n);
  // With a zero-sized part, every offset maps to 0, so the modulo never divides by zero.
  for (std::size_t p = 0; p < n; ++p) out[p] = board.part_size == 0 ? 0 : PartAddress(wiring, p) % board.part_size;
  return out;
}

// Window offsets below the image length take image bytes, and those up to the write length take
// 0xFF. Each byte passes through the wiring before it is stored. Returns nothing when the before
// array is the wrong size, the part is empty or the image is longer than the write length.
std::optional<Bytes> WrittenFlash(const Board& board, const Bytes& before, std::span<const std::uint8_t> image) {
  const Layout layout = LayoutOf(board);
  if (board.part_size == 0 || before.size() != board.part_size) return std::nullopt;
  if (image.size() > layout.write_length) return std::nullopt;   // the image does not fit
  // A write length past the part would put two window offsets on one part address.
  if (layout.write_length > board.part_size) return std::nullopt;  // the window repeats the part
  const Wiring wiring = layout.serial ? Wiring::Straight : board.wiring;
  Bytes after = before;
  const std::vector<std::size_t> at = PartAddresses(board, layout.write_length);
  for (std::size_t p = 0; p < layout.write_length; ++p) {
    after[at[p]] = PartByte(wiring, p < image.size() ? image[p] : std::uint8_t{0xFF});
  }
  return after;
}

const char* ClaimName(Claim claim) {
  switch (claim) {
    case Claim::Written: return "written";
    case Claim::Untouched: return "untouched";
    case Claim::Failed: return "failed";
    case Claim::FailedSaidLost: return "failed, bytes outside the written range said lost";
  }
  return "?";
}

// Builds the flash the claim expects. Written expects WrittenFlash's result, and Untouched expects
// the before array unchanged. Failed lets the write range's part addresses differ, and
// FailedSaidLost lets every byte differ. Every other byte must match.
std::vector<std::string> Judge(const Board& board, const Bytes& before, const Bytes& after,
                               std::span<const std::uint8_t> image, Claim claim) {
  std::vector<std::string> lines;
  if (before.size() != board.part_size || after.size() != board.part_size) {
    lines.push_back("flash oracle: the part holds " + Hex(board.part_size) + " bytes; before has " +
                    Hex(before.size()) + ", after " + Hex(after.size()));
    return lines;
  }
  const Layout layout = LayoutOf(board);
  Bytes want = before;
  std::vector<bool> open(board.part_size, false);  // bytes the claim lets differ
  switch (claim) {
    case Claim::Written: {
      const std::optional<Bytes> written = WrittenFlash(board, before, image);
      if (!written) {
        lines.push_back("flash oracle: the run says written, but no update of this board with a " +
                        Hex(image.size()) + "-byte image can succeed (write length " +
                        Hex(layout.write_length) + ", part " + Hex(board.part_size) + ")");
        return lines;
      }
      want = *written;
      break;
    }
    case Claim::Untouched:
      break;
    case Claim::Failed:
      for (std::size_t a : PartAddresses(board, layout.write_length)) open[a] = true;
      break;
    case Claim::FailedSaidLost:
      std::fill(open.begin(), open.end(), true);
      break;
  }

  const std::vector<std::size_t> window = WindowOffsets(board);
  std::size_t differing = 0;
  for (std::size_t a = 0; a < board.part_size; ++a) {
    if (open[a] || after[a] == want[a]) continue;
    // Counting continues after MaxLines so that the summary line gives the full total.
    if (++differing > MaxLines) continue;
    std::string line = "flash oracle (" + std::string(ClaimName(claim)) + "): part address " + Hex(a);
    // The window offset is added only when it differs from the part address, as it does on
    // permuted or repeating boards.
    if (window[a] != a) line += window[a] == NotShown ? " (not in the window)" : " (window offset " + Hex(window[a]) + ")";
    line += ", " + Region(board, layout, image.size(), window[a]) + ": holds " + Byte(after[a]) + ", must hold " +
            Byte(want[a]);
    // The old value is shown only where the expected byte was meant to change.
    if (claim != Claim::Untouched && want[a] != before[a]) line += " (was " + Byte(before[a]) + ")";
    lines.push_back(line);
  }
  if (differing > MaxLines) {
    lines.push_back("flash oracle: " + std::to_string(differing) + " bytes differ in all");
  }
  return lines;
}

// Each line ends with a newline; no lines give an empty string.
std::string Explain(const std::vector<std::string>& lines) {
  std::string s;
  for (const std::string& l : lines) s += l + "\n";
  return s;
}

}  // namespace bbflash::oracle
