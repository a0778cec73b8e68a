#pragma once
// The power-loss sweep: for one board kind, cut the power at chosen moments of
// a run, run again on the same machine from what the cut left, and judge the
// board afterwards.
//
//   Kinds()                 the board kinds: parallel page-write, byte-program
//                           and permuted page-write parts and serial parts of
//                           both families, updated; and boards that are only
//                           listed (not the maker's), whose parts take plain
//                           writes or an unprotected serial probe.
//   CutTimes(kind, n)       n moments spread evenly over an uncut run, and
//                           more just after every burst of ROM writes or
//                           serial commands that a quiet spell of 200 ms or
//                           more follows (an erase, a probe settling).
//   Cut(kind, at[, again])  one cut and the run after it (cut too, `again`
//                           into it, then one more run), judged.
//   Summarise(kind, cuts)   one row of the table.
//
// A cut is lost when the second run reports success (or, for a listed board,
// simply ends) while a byte outside the written range differs from the start
// (or, for the update, the written range does not hold the image). It is "in
// the window" when at the moment of the cut those bytes were already gone from
// the part: they then lived only in the memory of the interrupted run.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sim/machine_config.h"
#include "sim/virtual_clock.h"

namespace bbflash::testing {

struct SweepKind {
  std::string name;
  std::string machine_toml;  // as MachineFromToml reads it
  bool updated = true;       // false: the board is only listed
  std::uint32_t write_length = 0;  // the written range [0, write_length), window order
  std::uint32_t hdcp_begin = 0;    // the HDCP area [hdcp_begin, hdcp_begin + 0x400); 0: none
};

[[nodiscard]] std::vector<SweepKind> Kinds();

enum class CutEnd {
  Recovered,   // the second run put the board right and said so
  SaidFailed,  // the second run said the update failed
  Lost,        // the second run said success (or just listed) over lost bytes
};

struct CutResult {
  sim::Nanos at = 0;
  bool cut_happened = false;     // false: the run ended before the cut
  CutEnd end = CutEnd::Recovered;
  bool in_window = false;        // kept bytes were already gone at the cut
  std::uint32_t kept_lost = 0;   // bytes outside the written range not as at the start
  std::uint32_t hdcp_lost = 0;   // of those, in the HDCP area
  std::string second_console;
  // The flash oracle's lines on the end flash (tests/oracle/flash_oracle.h):
  // a cut counts as recovered only when the oracle finds nothing.
  std::vector<std::string> oracle;
};

[[nodiscard]] sim::Nanos UncutRunTime(const SweepKind& kind);
[[nodiscard]] std::vector<sim::Nanos> CutTimes(const SweepKind& kind, std::size_t even);
// second_cut: the run after the cut is cut too, that far into it, and a third
// run (uncut) is judged.
[[nodiscard]] CutResult Cut(const SweepKind& kind, sim::Nanos at, std::optional<sim::Nanos> second_cut = {});

struct SweepRow {
  std::string kind;
  std::size_t tried = 0;
  std::size_t recovered = 0;
  std::size_t said_failed = 0;
  std::size_t lost = 0;
  std::size_t lost_outside_window = 0;
  std::uint64_t hdcp_bytes_lost = 0;
  sim::Nanos first_lost = 0;  // span of the losing cuts
  sim::Nanos last_lost = 0;
};

[[nodiscard]] SweepRow Summarise(const SweepKind& kind, const std::vector<CutResult>& cuts);
[[nodiscard]] std::string TableHeader();
[[nodiscard]] std::string TableLine(const SweepRow& row);

}  // namespace bbflash::testing
