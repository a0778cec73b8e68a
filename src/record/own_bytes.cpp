/*
 * Works out which window bytes belong to a board alone, namely those past the update's write
 * length and the HDCP area. It then tests present bytes against the bytes they should have come
 * from, using ByteFits. OwnBytesOf and HdcpAreaOf produce the spans, and CompareOwnBytes and
 * RecordFitsBoard count unfit bytes over them. KeepPresentOwnBytes rewrites a copy of a record so
 * that it keeps present own bytes the record's could not explain.
 */
#include "record/own_bytes.h"

#include <algorithm>
#include <cstdio>

#include "config/device_ids.h"
#include "hw/window.h"

namespace bbflash::recovery {
namespace {

// The update's longest write on a parallel part.
constexpr std::uint32_t ParallelWriteLimit = 0x10000;

std::string Hex(std::uint32_t v) {
  char t[16];
  std::snprintf(t, sizeof t, "0x%05X", v);
  return t;
}

}  // namespace

// The write length is the whole serial part or at most ParallelWriteLimit of a parallel one, less
// the HDCP area on an HDCP chip. The span runs from there to the part's end, capped at the window.
// With a window of at least 0x20000, a parallel non-HDCP 0x20000 part gives {0x10000, 0x10000},
// and a serial non-HDCP 0x10000 part gives written == end, so the span is empty.
WindowSpan OwnBytesOf(bool serial, std::uint16_t device_id, std::uint32_t part_size) {
  const bool hdcp = IsHdcpDevice(device_id);
  std::uint32_t written = 0;
  if (serial) {
    // Only 64 KB and 128 KB serial parts have a known write length; any other size, 0 included,
    // yields no own bytes.
    if (part_size != 0x10000 && part_size != 0x20000) return {};
    written = hdcp ? part_size - HdcpAreaSize : part_size;
  } else {
    if (part_size == 0) return {};
    written = std::min(part_size, hdcp ? ParallelWriteLimit - HdcpAreaSize : ParallelWriteLimit);
  }
  const std::uint32_t end = std::min(part_size, hw::WindowSize);
  if (written >= end) return {};
  return {written, end - written};
}

WindowSpan HdcpAreaOf(std::uint16_t device_id, std::uint32_t part_size) {
  if (!IsHdcpDevice(device_id) || part_size < HdcpAreaSize || part_size > hw::WindowSize) return {};
  return {part_size - HdcpAreaSize, HdcpAreaSize};
}

OwnBytesComparison CompareOwnBytes(const std::uint8_t* present, const std::uint8_t* was, WindowSpan span) {
  OwnBytesComparison c;
  for (std::uint32_t k = span.offset; k < span.offset + span.length; ++k) {
    ++c.compared;
    if (present[k] != 0xFF) c.all_erased = false;
    if (present[k] != was[k]) ++c.differing;
    if (!ByteFits(present[k], was[k])) {
      if (c.unfit == 0) c.first_unfit = k;
      ++c.unfit;
    }
  }
  return c;
}

// Other spans are named by inclusive first and last offsets, so {0xFC00, 0x10400} prints as
// 0x0FC00-0x1FFFF.
std::string OwnBytesName(WindowSpan own, WindowSpan hdcp) {
  if (!hdcp.empty() && own.offset == hdcp.offset && own.length == hdcp.length) return "HDCP area";
  std::string name = "bytes " + Hex(own.offset) + "-" + Hex(own.offset + own.length - 1) + " outside the image";
  if (!hdcp.empty()) name += " (the HDCP area included)";
  return name;
}

RecordFit RecordFitsBoard(const RecoveryRecord& r, const std::uint8_t* window, PartBehaviour part) {
  RecordFit fit;
  const auto refuse = [&fit](std::string why) {
    fit.fits = false;
    fit.differs = std::move(why);
    return fit;
  };
  // If any byte outside the ranges and owned ranges changed, no per-byte test runs.
  const std::vector<std::uint64_t> prints = WindowFingerprints(r, window, hw::WindowSize);
  if (prints != r.fingerprints) {
    std::uint32_t block = 0;
    while (block < prints.size() && block < r.fingerprints.size() && prints[block] == r.fingerprints[block]) ++block;
    return refuse("the bytes outside the record differ, first in the 4 KB block at " + Hex(block * FingerprintBlock));
  }
  // Until a listing has named the part, its size is the window's: the record's
  // fingerprints prove the board.
  const bool sized = r.board.part_known;
  const WindowSpan own = sized ? OwnBytesOf(r.board.serial, r.board.device_id, r.board.size) : WindowSpan{};
  const WindowSpan hdcp = sized ? HdcpAreaOf(r.board.device_id, r.board.size) : WindowSpan{};
  std::uint32_t unfit = 0, first_unfit = 0;
  std::uint32_t own_compared = 0, own_unfit = 0, own_first = 0;
  for (const RecoveryRange& range : r.ranges) {
    for (std::size_t k = 0; k < range.bytes.size(); ++k) {
      const auto at = static_cast<std::uint32_t>(range.offset + k);
      const bool fits = ByteFits(window[at], range.bytes[k]);
      if (!fits && unfit++ == 0) first_unfit = at;
      if (own.holds(at)) {
        ++own_compared;
        if (!fits && own_unfit++ == 0) own_first = at;
      }
    }
  }
  if (StepOnlyErasesAndReprograms(r.step) && unfit != 0) {
    return refuse(std::to_string(unfit) + " of its bytes hold bits an erase cannot have left, first at " +
                  Hex(first_unfit));
  }
  // One cut page write may leave page_rewrite own bytes in any state; at 0, a single unfit own
  // byte refuses the record.
  if (own_unfit > part.page_rewrite) {
    return refuse("its " + OwnBytesName(own, hdcp) + ": " + std::to_string(own_unfit) + " of " +
                  std::to_string(own_compared) + " bytes could not have come from the record's, first at " +
                  Hex(own_first));
  }
  return fit;
}

RecoveryRecord KeepPresentOwnBytes(const RecoveryRecord& r, const std::uint8_t* window, std::uint32_t* kept) {
  RecoveryRecord out = r;
  *kept = 0;
  // With the part unknown the size passed is 0, for which OwnBytesOf is empty and HdcpAreaOf is
  // too for any size below the area's, so nothing changes.
  const WindowSpan own = OwnBytesOf(r.board.serial, r.board.device_id, r.board.part_known ? r.board.size : 0);
  const WindowSpan hdcp = HdcpAreaOf(r.board.device_id, r.board.part_known ? r.board.size : 0);
  // The HDCP area goes whole or not at all: half of one board's keys and half
  // of another's are nobody's.
  bool keep_hdcp = false;
  if (!hdcp.empty()) {
    bool erased = true, fits = true;
    for (std::uint32_t k = hdcp.offset; k < hdcp.offset + hdcp.length; ++k) erased = erased && window[k] == 0xFF;
    for (const RecoveryRange& range : r.ranges) {
      for (std::size_t k = 0; k < range.bytes.size(); ++k) {
        const auto at = static_cast<std::uint32_t>(range.offset + k);
        if (hdcp.holds(at) && !ByteFits(window[at], range.bytes[k])) fits = false;
      }
    }
    // The area is kept only when it holds something other than all 0xFF that the record's bytes
    // cannot explain; an erased or fitting area takes the record's bytes.
    keep_hdcp = !erased && !fits;
  }
  for (RecoveryRange& range : out.ranges) {
    for (std::size_t k = 0; k < range.bytes.size(); ++k) {
      const auto at = static_cast<std::uint32_t>(range.offset + k);
      const bool keep = hdcp.holds(at) ? keep_hdcp : own.holds(at) && !ByteFits(window[at], range.bytes[k]);
      if (keep && range.bytes[k] != window[at]) {
        range.bytes[k] = window[at];
        ++*kept;
      }
    }
  }
  return out;
}

}  // namespace bbflash::recovery
