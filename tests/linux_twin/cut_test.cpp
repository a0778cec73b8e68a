// Power cuts on the Linux path, a few per board kind: the run is cut as a real
// power cut would cut it, then bbflash runs again on the same backup directory.
// The end flash is judged by the flash oracle (tests/oracle/flash_oracle.h).

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "linux_twin/cuts.h"

namespace bbflash::twin {
namespace {

class CutTest : public ::testing::TestWithParam<Board> {};

TEST_P(CutTest, NoByteOutsideTheWrittenRangeIsLost) {
  const Board& board = GetParam();
  // A third and two thirds into the run; inside the burst of writes in the
  // middle of the run (a page or a sector being written, a chip erase being
  // started), at its end and while the part works on alone after it.
  sim::Nanos end = 0;
  const std::vector<sim::Nanos> t = ActivityTimes(board, &end);
  ASSERT_FALSE(t.empty());
  std::size_t b = t.size() / 2;
  std::size_t e = b;
  while (b > 0 && t[b] - t[b - 1] < sim::Ms) --b;
  while (e + 1 < t.size() && t[e + 1] - t[e] < sim::Ms) ++e;
  const std::vector<sim::Nanos> times = {end / 3, 2 * end / 3, t[b] + (t[e] - t[b]) / 2, t[e], t[e] + 3 * sim::Ms};
  ASSERT_FALSE(times.empty());
  int cuts = 0;
  for (const sim::Nanos at : times) {
    const CutResult r = CutAndRunAgain(board, at);
    if (!r.cut) continue;
    ++cuts;
    if (std::getenv("TWIN_SHOW") != nullptr) {
      std::printf("%.3f ms: %s, status %d, kept lost %u%s\n", static_cast<double>(at) / 1e6, CutEndName(r.end),
                  r.second_status, r.kept_lost, r.in_window ? " (in the window)" : "");
    }
    EXPECT_EQ(r.kept_lost, 0u) << "cut at " << at << " ns\n" << r.second_out << r.second_err;
    EXPECT_NE(r.end, CutEnd::Lost) << "cut at " << at << " ns\n" << r.second_out << r.second_err;
    // The end flash by the flash oracle, which shares nothing with the updater.
    for (const std::string& d : r.oracle) ADD_FAILURE() << "cut at " << at << " ns: " << d;
  }
  EXPECT_GT(cuts, 2);
}

INSTANTIATE_TEST_SUITE_P(LinuxTwin, CutTest, ::testing::ValuesIn(Boards()),
                         [](const ::testing::TestParamInfo<Board>& p) { return p.param.name; });

}  // namespace
}  // namespace bbflash::twin
