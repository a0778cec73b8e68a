#pragma once
// A board's own bytes decide. The bytes that make a board itself are its HDCP
// area (on the HDCP chips) and every byte of its part outside the range the
// update writes: they exist nowhere else. Before a recovery record, a backup
// or an override writes bytes that were not read from this board in this run,
// the board's present bytes must be a state that the writer's own bytes could
// have produced on it:
//
// - an erase sets bits and programming only clears them, so a present byte p
//   fits a byte v it should have come from when p & v == v (v itself, erased,
//   or erased and partly programmed back toward v);
// - a record's ranges must read as a state the interrupted step itself could
//   leave (RecordFitsBoard);
// - a backup written back (--restore) must find the board's own bytes fitting
//   the backup's (CompareOwnBytes), or all erased (a blank or wiped board,
//   which no backup can be shown to belong to).
//
// The replay of records (replay/) and the restore of backups
// (backup) both go through here.

#include <cstdint>
#include <string>

#include "record/record.h"

namespace bbflash::recovery {

// True when a present byte could have come from `was` through an erase and
// partial programming.
[[nodiscard]] constexpr bool ByteFits(std::uint8_t present, std::uint8_t was) { return (present & was) == was; }

// A run of window offsets.
struct WindowSpan {
  std::uint32_t offset = 0;
  std::uint32_t length = 0;
  [[nodiscard]] bool empty() const { return length == 0; }
  [[nodiscard]] bool holds(std::uint32_t at) const { return at >= offset && at - offset < length; }
};

// The window bytes of a board's part the update never writes, as the window
// shows them (a part larger than the window: up to the window's end): from
// the end of its write length (a parallel part: up to 64 KB, 1 KB less on an
// HDCP chip; a serial part of 64 or 128 KB: the whole part, less the HDCP
// area on an HDCP chip) to the end of the part. Empty when the update writes
// the whole part, or the size is not known.
[[nodiscard]] WindowSpan OwnBytesOf(bool serial, std::uint16_t device_id, std::uint32_t part_size);
// The HDCP area of an HDCP chip's part as the window shows it (the top 1 KB
// of the part); empty on other chips, or for a part larger than the window.
[[nodiscard]] WindowSpan HdcpAreaOf(std::uint16_t device_id, std::uint32_t part_size);

// How a board's present bytes compare with the bytes they should have come
// from, over one span of the window.
struct OwnBytesComparison {
  std::uint32_t compared = 0;
  std::uint32_t differing = 0;   // present != was
  std::uint32_t unfit = 0;       // !ByteFits(present, was)
  std::uint32_t first_unfit = 0; // window offset of the first of those
  bool all_erased = true;        // every present byte reads 0xFF
};
[[nodiscard]] OwnBytesComparison CompareOwnBytes(const std::uint8_t* present, const std::uint8_t* was,
                                                 WindowSpan span);
// "HDCP area" or "bytes 0xFC00-0x1FFFF outside the image", for lines.
[[nodiscard]] std::string OwnBytesName(WindowSpan own, WindowSpan hdcp);

// What a part does to the bytes of a step cut short, for the record check.
struct PartBehaviour {
  // The bytes one cut page write can leave in any state (a page-write part's
  // page, a controller-family serial part's page); 0 for parts whose
  // programming only clears bits.
  std::uint32_t page_rewrite = 0;
};

struct RecordFit {
  bool fits = true;
  std::string differs;  // what differs, a clause for the line that keeps the record
};

// True when the window (the whole ROM window, as it reads now, before the
// replay writes anything) is a state the record's step could have left on the
// record's own board, starting from the record's bytes:
// - outside the ranges and the step's own writes, exactly as recorded (the
//   fingerprints);
// - inside the ranges of an erase step, only bits the erase set;
// - the board's own bytes inside the ranges (OwnBytesOf, once the part is
//   known) the record's, or erased (an erase cut short sets some bits) and
//   partly reprogrammed, but for at most one page a page-write part was
//   writing. No step writes them on its own account: the probes never reach
//   them, the update and a restore write them back as they were.
// Elsewhere in the ranges a step can leave anything (a probe's complement
// with an erase cut short over it sets any bits).
// A planted or edited record is held to the same test.
[[nodiscard]] RecordFit RecordFitsBoard(const RecoveryRecord& r, const std::uint8_t* window, PartBehaviour part);

// For a record put back without the proof (--apply-record): the proof is
// waived for the bytes the update writes, never for the board's own. The
// record comes back with the board's present bytes in place of its own where
// the record's could not have produced them: the HDCP area whole, when it is
// present (not all erased) and does not fit; any other own byte that does not
// fit. *kept counts the bytes kept so.
[[nodiscard]] RecoveryRecord KeepPresentOwnBytes(const RecoveryRecord& r, const std::uint8_t* window,
                                                 std::uint32_t* kept);

}  // namespace bbflash::recovery
