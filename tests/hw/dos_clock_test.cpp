#include "hw/dos_clock.h"

#include <cstdint>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

namespace bbflash::hw {
namespace {

constexpr std::int64_t TickNs = 54'925'400;  // the PC timer tick
constexpr std::int64_t MsNs = 1'000'000;
constexpr std::int64_t DayNs = 86'400'000 * MsNs;
constexpr std::int64_t TicksPerDay = (DayNs + TickNs - 1) / TickNs;  // the last one is cut short

constexpr std::int64_t At(int h, int m, int s, int ms) {
  return ((std::int64_t{h} * 60 + m) * 60 + s) * 1000 * MsNs + std::int64_t{ms} * MsNs;
}

// A DOS clock as the PC keeps it: time runs on by a fixed cost per reading,
// and the time of day shows whole timer ticks (counted from midnight) in
// hundredths of a second.
class TickingSource final : public TimeOfDaySource {
 public:
  TickingSource(std::int64_t start_of_day_ns, std::int64_t cost_ns) : start_(start_of_day_ns), cost_(cost_ns) {}

  DosTime GetTime() override {
    if (++reads_ > 10'000'000) throw std::runtime_error("the wait never ends");
    last_read_ = elapsed_;
    const std::int64_t abs = start_ + elapsed_;
    elapsed_ += cost_;
    const std::int64_t shown = (abs % DayNs) / TickNs * TickNs;
    const std::int64_t cs = shown / (10 * MsNs);
    DosTime t;
    t.hundredths = static_cast<std::uint8_t>(cs % 100);
    t.seconds = static_cast<std::uint8_t>(cs / 100 % 60);
    t.minutes = static_cast<std::uint8_t>(cs / 6000 % 60);
    t.hours = static_cast<std::uint8_t>(cs / 360000);
    return t;
  }
  DosDate GetDate() override {
    ++date_reads_;
    DosDate d{2026, 1, 5};
    d.day = static_cast<std::uint8_t>(d.day + (start_ + elapsed_) / DayNs);
    elapsed_ += cost_;
    return d;
  }

  // Timer ticks between the start and the reading at `elapsed` ns.
  [[nodiscard]] std::int64_t TickAt(std::int64_t elapsed) const {
    const std::int64_t abs = start_ + elapsed;
    return abs / DayNs * TicksPerDay + abs % DayNs / TickNs;
  }
  [[nodiscard]] std::int64_t TicksWaited() const { return TickAt(last_read_) - TickAt(0); }
  [[nodiscard]] std::int64_t elapsed() const { return elapsed_; }
  [[nodiscard]] std::int64_t last_read() const { return last_read_; }
  [[nodiscard]] std::int64_t reads() const { return reads_; }
  [[nodiscard]] std::int64_t date_reads() const { return date_reads_; }

 private:
  std::int64_t start_;
  std::int64_t cost_;
  std::int64_t elapsed_ = 0;
  std::int64_t last_read_ = 0;
  std::int64_t reads_ = 0;
  std::int64_t date_reads_ = 0;
};

// Literal readings: each call takes the next one; past the end, the last one.
class ScriptSource final : public TimeOfDaySource {
 public:
  std::vector<DosTime> times;
  std::vector<DosDate> dates;
  std::size_t time_reads = 0;
  std::size_t date_reads = 0;

  DosTime GetTime() override {
    if (times.empty()) throw std::runtime_error("no time scripted");
    return times[std::min(time_reads++, times.size() - 1)];
  }
  DosDate GetDate() override {
    if (dates.empty()) throw std::runtime_error("no date scripted");
    return dates[std::min(date_reads++, dates.size() - 1)];
  }
};

DosTime T(int h, int m, int s, int cs) {
  return DosTime{static_cast<std::uint8_t>(h), static_cast<std::uint8_t>(m), static_cast<std::uint8_t>(s),
                 static_cast<std::uint8_t>(cs)};
}
DosDate D(int y, int mo, int d) {
  return DosDate{static_cast<std::uint16_t>(y), static_cast<std::uint8_t>(mo), static_cast<std::uint8_t>(d)};
}

TEST(DosClockWait, ZeroReadsNothing) {
  TickingSource src(At(12, 0, 0, 0), 5000);
  DosClock clock(src);
  clock.WaitMs(0);
  EXPECT_EQ(src.reads(), 0);
}

// A wait ends at the first tick within half a tick of its deadline, whatever
// the phase of the call within a tick and whether a tick shows as 5 or 6
// hundredths.
TEST(DosClockWait, EndsAtTheTickNearestTheDeadline) {
  struct Case {
    std::uint32_t ms;
    std::int64_t ticks;
  };
  const Case cases[] = {{1, 1}, {30, 1}, {70, 1}, {100, 2}, {500, 9}};
  const std::int64_t starts[] = {At(12, 0, 0, 0),  At(12, 0, 0, 3),   At(12, 0, 0, 27),
                                 At(12, 0, 0, 54), At(7, 13, 41, 402), At(0, 0, 1, 10)};
  for (const Case& c : cases) {
    for (const std::int64_t start : starts) {
      TickingSource src(start, 5000);
      DosClock clock(src);
      clock.WaitMs(c.ms);
      EXPECT_EQ(src.TicksWaited(), c.ticks) << "WaitMs(" << c.ms << ") from " << start;
    }
  }
}

TEST(DosClockWait, CrossingMidnightEndsOnTime) {
  for (const int ms_before : {10, 60, 250}) {
    TickingSource src(At(23, 59, 59, 1000 - ms_before), 5000);
    DosClock clock(src);
    clock.WaitMs(500);  // a wait that does not see the turn of the day never ends
    const std::int64_t waited_ms = src.last_read() / MsNs;
    // Within a tick of the deadline (the day's last tick is cut short).
    EXPECT_GE(waited_ms, 500 - 60) << ms_before;
    EXPECT_LE(waited_ms, 500 + 60) << ms_before;
  }
}

// The half-step counts only for steps of 2 to 10 hundredths.
TEST(DosClockWait, HalfStepOnlyForTickSizedSteps) {
  struct Case {
    const char* what;
    std::uint32_t ms;
    std::vector<DosTime> readings;
    std::size_t reads;  // readings taken, the first one included
  };
  const std::vector<Case> cases = {
      {"steps of 1: no half step", 45,
       {T(9, 0, 0, 0), T(9, 0, 0, 1), T(9, 0, 0, 2), T(9, 0, 0, 3), T(9, 0, 0, 4), T(9, 0, 0, 5), T(9, 0, 0, 6)},
       6},
      {"step of 10: half step 50", 150, {T(9, 0, 0, 0), T(9, 0, 0, 10), T(9, 0, 0, 20)}, 2},
      {"step of 11: no half step", 150, {T(9, 0, 0, 0), T(9, 0, 0, 11), T(9, 0, 0, 22)}, 3},
      {"step of 2: half step 10", 30, {T(9, 0, 0, 0), T(9, 0, 0, 2), T(9, 0, 0, 4), T(9, 0, 0, 6)}, 2},
      {"step through a new second", 100, {T(9, 0, 0, 95), T(9, 0, 1, 1), T(9, 0, 1, 7), T(9, 0, 1, 13)}, 3},
      {"no change: no half step", 20, {T(9, 0, 0, 0), T(9, 0, 0, 0), T(9, 0, 0, 2)}, 3},
  };
  for (const Case& c : cases) {
    ScriptSource src;
    src.times = c.readings;
    DosClock clock(src);
    clock.WaitMs(c.ms);
    EXPECT_EQ(src.time_reads, c.reads) << c.what;
  }
}

TEST(DosClockMs, CountsInWholeTicksOfTenMs) {
  TickingSource src(At(10, 30, 0, 12), 20'000);
  DosClock clock(src);
  clock.Start();
  std::uint32_t prev = clock.ClockMs();
  std::int64_t prev_tick = src.TickAt(src.last_read());
  EXPECT_LT(prev, 60u);
  while (src.elapsed() < 2000 * MsNs) {
    const std::uint32_t now = clock.ClockMs();
    const std::int64_t tick = src.TickAt(src.last_read());
    EXPECT_EQ(now % 10, 0u);
    if (tick == prev_tick) {
      EXPECT_EQ(now, prev);
    } else {
      EXPECT_GE(now - prev, 50u);
      EXPECT_LE(now - prev, 60u);
    }
    prev = now;
    prev_tick = tick;
  }
  EXPECT_NEAR(prev, 2000.0, 60.0);
}

TEST(DosClockMs, CarriesOverMidnightAndDates) {
  struct Case {
    const char* what;
    DosDate start_date;
    DosTime start_time;
    DosDate now_date;
    DosTime now_time;
    std::uint32_t ms;
  };
  const Case cases[] = {
      {"same second", D(2026, 1, 5), T(9, 0, 0, 10), D(2026, 1, 5), T(9, 0, 0, 65), 550},
      {"hundredths lower, later second", D(2026, 1, 5), T(9, 0, 0, 90), D(2026, 1, 5), T(9, 0, 1, 5), 150},
      {"midnight", D(2026, 1, 5), T(23, 59, 59, 95), D(2026, 1, 6), T(0, 0, 0, 5), 100},
      {"leap day", D(2024, 2, 28), T(23, 59, 59, 95), D(2024, 2, 29), T(0, 0, 0, 5), 100},
      {"after the leap day", D(2024, 2, 28), T(12, 0, 0, 0), D(2024, 3, 1), T(12, 0, 0, 0), 2 * 86'400'000u},
      {"new year", D(2025, 12, 31), T(23, 59, 59, 50), D(2026, 1, 1), T(0, 0, 1, 0), 1500},
      {"last second that fits", D(2026, 1, 5), T(9, 0, 0, 0), D(2026, 2, 24), T(2, 2, 46, 0), 4'294'966'000u},
      {"its last hundredth", D(2026, 1, 5), T(9, 0, 0, 0), D(2026, 2, 24), T(2, 2, 46, 99), 4'294'966'990u},
      {"one second more", D(2026, 1, 5), T(9, 0, 0, 0), D(2026, 2, 24), T(2, 2, 47, 0), 0xFFFFFFFFu},
      {"a year later", D(2026, 1, 5), T(9, 0, 0, 0), D(2027, 1, 5), T(9, 0, 0, 0), 0xFFFFFFFFu},
  };
  for (const Case& c : cases) {
    ScriptSource src;
    src.dates = {c.start_date, c.start_date};
    src.times = {c.start_time};
    DosClock clock(src);
    clock.Start();
    src.dates = {c.now_date};
    src.times = {c.now_time};
    src.date_reads = src.time_reads = 0;
    EXPECT_EQ(clock.ClockMs(), c.ms) << c.what;
  }
}

// One clock read again and again while the date jumps about (days and a
// month on, a day back as when someone sets the clock back, back to the
// start's day): every reading counts from its own date, never from one an
// earlier reading showed.
TEST(DosClockMs, EachReadingCountsFromItsOwnDate) {
  struct Reading {
    DosDate date;
    DosTime time;
    std::uint32_t ms;
  };
  const Reading readings[] = {
      {D(2026, 1, 5), T(10, 0, 0, 0), 3'600'000},
      {D(2026, 1, 7), T(10, 0, 0, 0), 176'400'000},
      {D(2026, 1, 6), T(11, 0, 0, 0), 93'600'000},
      {D(2026, 1, 6), T(12, 0, 0, 0), 97'200'000},
      {D(2026, 2, 6), T(12, 0, 0, 0), 2'775'600'000u},
      {D(2026, 1, 5), T(9, 0, 0, 50), 500},
      {D(2026, 1, 5), T(9, 0, 1, 0), 1000},
  };
  ScriptSource src;
  src.dates = {D(2026, 1, 5), D(2026, 1, 5)};
  src.times = {T(9, 0, 0, 0)};
  DosClock clock(src);
  clock.Start();
  for (const Reading& r : readings) {
    src.dates = {r.date};
    src.times = {r.time};
    src.date_reads = src.time_reads = 0;
    EXPECT_EQ(clock.ClockMs(), r.ms) << r.date.year << "-" << int{r.date.month} << "-" << int{r.date.day};
  }
}

// A reading is two calls, the date then the time; the date is read a second
// time only when the time of day went backwards since the reading before
// (midnight passed), so a time after midnight is never paired with the day
// before.
TEST(DosClockMs, ReadsTheDateAgainOnlyAfterMidnight) {
  struct Case {
    const char* what;
    std::vector<DosDate> dates;  // the calls of the reading after the start
    DosTime time;
    std::uint32_t ms;
    std::size_t date_reads;
  };
  const Case cases[] = {
      {"same day", {D(2026, 1, 5)}, T(23, 59, 59, 95), 50, 1},
      {"midnight between the date and the time call", {D(2026, 1, 5), D(2026, 1, 6)}, T(0, 0, 0, 4), 140, 2},
      {"midnight before the date call", {D(2026, 1, 6), D(2026, 1, 6)}, T(0, 0, 0, 4), 140, 2},
      {"a day and more later", {D(2026, 1, 7), D(2026, 1, 7)}, T(0, 0, 0, 4), 86'400'140, 2},
  };
  for (const Case& c : cases) {
    ScriptSource src;
    src.dates = {D(2026, 1, 5), D(2026, 1, 5)};
    src.times = {T(23, 59, 59, 90)};
    DosClock clock(src);
    clock.Start();
    src.dates = c.dates;
    src.times = {c.time};
    src.date_reads = src.time_reads = 0;
    EXPECT_EQ(clock.ClockMs(), c.ms) << c.what;
    EXPECT_EQ(src.date_reads, c.date_reads) << c.what;
    EXPECT_EQ(src.time_reads, 1u) << c.what;
  }
}

// Readings taken over midnight on a ticking clock: the count keeps rising with
// the time that passed, and of all the readings only the first after midnight
// reads the date twice. Each call costs a stretch of time, so midnight falls
// between a date and a time call for some of the phases tried.
TEST(DosClockMs, CountsOnThroughMidnight) {
  for (const std::int64_t cost : {std::int64_t{3'000'000}, std::int64_t{7'000'000}, std::int64_t{11'000'000}}) {
    for (const int ms_before : {300, 1000}) {
      TickingSource src(DayNs - ms_before * MsNs, cost);
      DosClock clock(src);
      clock.Start();
      const std::int64_t start_dates = src.date_reads();
      std::uint32_t prev = 0;
      std::int64_t readings = 0;
      while (src.elapsed() < 2 * ms_before * MsNs) {
        const std::uint32_t now = clock.ClockMs();
        ++readings;
        ASSERT_GE(now, prev) << "cost " << cost << ", " << ms_before << " ms before midnight";
        // Within a tick of the time that passed up to the time call.
        EXPECT_NEAR(static_cast<double>(now), static_cast<double>(src.last_read() / MsNs), 60.0);
        prev = now;
      }
      EXPECT_EQ(src.date_reads() - start_dates, readings + 1) << "cost " << cost;
    }
  }
}

// The start reading is taken on the day its time belongs to when midnight
// passes between its calls.
TEST(DosClockMs, StartReadingAcrossMidnight) {
  ScriptSource src;
  src.dates = {D(2026, 1, 5), D(2026, 1, 6)};
  src.times = {T(0, 0, 0, 2), T(0, 0, 0, 3)};
  DosClock clock(src);
  clock.Start();
  src.dates = {D(2026, 1, 6)};
  src.times = {T(0, 0, 1, 3)};
  src.date_reads = src.time_reads = 0;
  EXPECT_EQ(clock.ClockMs(), 1000u);
}

}  // namespace
}  // namespace bbflash::hw
