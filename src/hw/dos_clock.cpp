#include "hw/dos_clock.h"

#include <chrono>

namespace bbflash::hw {
namespace {

constexpr std::int64_t MsPerDay = 86'400'000;

std::int64_t MsOfDay(const DosTime& t) {
  return ((std::int64_t{t.hours} * 60 + t.minutes) * 60 + t.seconds) * 1000 + std::int64_t{t.hundredths} * 10;
}

// Days since 1970-01-01, proleptic Gregorian (only differences are used).
std::int64_t DaysOf(const DosDate& d) {
  using namespace std::chrono;
  const sys_days days{year{d.year} / month{d.month} / day{d.day}};
  return days.time_since_epoch().count();
}

std::int64_t SecondsOf(const DosDate& d, const DosTime& t) {
  return ((DaysOf(d) * 24 + t.hours) * 60 + t.minutes) * 60 + t.seconds;
}

bool SameDate(const DosDate& a, const DosDate& b) {
  return a.year == b.year && a.month == b.month && a.day == b.day;
}

struct DateTime {
  DosDate date;
  DosTime time;
};

// Date and time as one reading. Midnight may pass between the two calls; the
// date is read again after the time, and when it has moved on the time is read
// again, so a time after midnight is never paired with the day before.
DateTime ReadDateTime(TimeOfDaySource& source) {
  DateTime r{source.GetDate(), source.GetTime()};
  const DosDate again = source.GetDate();
  if (!SameDate(again, r.date)) {
    r.date = again;
    r.time = source.GetTime();
  }
  return r;
}

}  // namespace

void DosClock::Start() {
  const DateTime now = ReadDateTime(source_);
  start_seconds_ = SecondsOf(now.date, now.time);
  start_hundredths_ = now.time.hundredths;
}

void DosClock::WaitMs(std::uint32_t ms) {
  if (ms == 0) return;
  DosTime t = source_.GetTime();
  const std::int64_t start = MsOfDay(t);
  const std::int64_t end = start + ms;
  std::int64_t now = start;
  std::int64_t half_step = 0;
  int prev_hundredths = t.hundredths;
  while (now < end - half_step) {
    t = source_.GetTime();
    now = MsOfDay(t);
    if (now < start) now += MsPerDay;
    int step = t.hundredths - prev_hundredths;
    if (step < 0) step += 100;
    half_step = (step >= 2 && step <= 10) ? step * 5 : 0;
    prev_hundredths = t.hundredths;
  }
}

std::uint32_t DosClock::ClockMs() {
  const DateTime now = ReadDateTime(source_);
  const std::int64_t seconds = SecondsOf(now.date, now.time) - start_seconds_;
  if (seconds > 4'294'966) return 0xFFFFFFFFu;
  return static_cast<std::uint32_t>(seconds * 1000 + (std::int64_t{now.time.hundredths} - start_hundredths_) * 10);
}

}  // namespace bbflash::hw
