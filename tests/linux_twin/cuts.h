#pragma once
// Power cuts on the Linux path: the simulated PC loses its power at a chosen
// moment of a bbflash update (a forked run: nothing of bbflash runs after the
// cut, the backup directory keeps what was fsync'ed), is powered up again with
// what its parts kept, and bbflash runs again on the same backup directory.

#include <cstdint>
#include <string>
#include <vector>

#include "linux_twin/boards.h"
#include "sim/virtual_clock.h"

namespace bbflash::twin {

// The moments the updater wrote to a ROM window or gave a serial command, in
// an uncut run of `board` (bursts of them are erases and page writes); with
// `file_times`, the moments bbflash flushed, renamed or removed a file of the
// backup directory (the backups, the recovery records).
[[nodiscard]] std::vector<sim::Nanos> ActivityTimes(const Board& board, sim::Nanos* run_time = nullptr,
                                                    std::vector<sim::Nanos>* file_times = nullptr);

// `even` moments spread evenly over an uncut run, and inside every burst of
// writes (writes less than `gap` apart): its start, `per_burst` moments spread
// through it, its end, and moments after it while the part works on alone.
// With `bursts` > 0, that many bursts spread over the run are taken, not all.
// And around every flush, rename and removal in the backup directory: just
// after the call starts, while it runs, and just after it.
[[nodiscard]] std::vector<sim::Nanos> CutTimes(const Board& board, std::size_t even, std::size_t per_burst,
                                               std::size_t bursts = 0);

enum class CutEnd {
  Recovered,   // the second run said the board is up to date, and it is; nothing else changed
  SaidFailed,  // the second run said the update did not succeed
  Lost,        // the second run said success over wrong bytes, or said nothing
};

struct CutResult {
  sim::Nanos at = 0;
  bool cut = false;             // the power went (the run had not ended before)
  CutEnd end = CutEnd::Recovered;
  std::uint32_t kept_lost = 0;  // bytes outside the written range (every adapter) not as at the start
  std::uint32_t hdcp_lost = 0;  // of those, in the HDCP area
  bool in_window = false;       // at the cut, bytes outside the written range were already gone from the part
  int second_status = -1;
  std::string first_err;
  std::string second_out;
  std::string second_err;
  // The flash oracle's lines on the end flash (tests/oracle/flash_oracle.h),
  // judged by what the second run said: written, or failed.
  std::vector<std::string> oracle;
};

[[nodiscard]] CutResult CutAndRunAgain(const Board& board, sim::Nanos at);

[[nodiscard]] const char* CutEndName(CutEnd end);

}  // namespace bbflash::twin
