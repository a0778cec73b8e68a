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

std::int64_t SecondsOf(std::int64_t days, const DosTime& t) {
  return ((days * 24 + t.hours) * 60 + t.minutes) * 60 + t.seconds;
}

bool SameDate(const DosDate& a, const DosDate& b) {
  return a.year == b.year && a.month == b.month && a.day == b.day;
}

struct DateTime {
  DosDate date;
  DosTime time;
};

// The start reading: date, time, then the date again; when midnight passed
// between the calls the time is read again on the new day. (Taken once per run:
// every later reading counts from it.)
DateTime ReadStart(TimeOfDaySource& source) {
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
  const DateTime now = ReadStart(source_);
  start_seconds_ = SecondsOf(DaysOfDate(now.date), now.time);
  start_hundredths_ = now.time.hundredths;
  last_ms_of_day_ = MsOfDay(now.time);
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

// Two calls, the date then the time. Midnight may pass between them: the
// time of day is then lower than at the reading before, and the date is read
// again, so a time after midnight is never paired with the day before. (A time
// that went backwards without midnight between the calls costs only the one
// extra call: the date read again is the one already held.)
std::uint32_t DosClock::ClockMs() {
  DosDate date = source_.GetDate();
  const DosTime time = source_.GetTime();
  const std::int64_t ms_of_day = MsOfDay(time);
  if (ms_of_day < last_ms_of_day_) date = source_.GetDate();
  last_ms_of_day_ = ms_of_day;
  const std::int64_t seconds = SecondsOf(DaysOfDate(date), time) - start_seconds_;
  if (seconds > 4'294'966) return 0xFFFFFFFFu;
  return static_cast<std::uint32_t>(seconds * 1000 + (std::int64_t{time.hundredths} - start_hundredths_) * 10);
}

std::int64_t DosClock::DaysOfDate(const DosDate& d) {
  if (!date_known_ || !SameDate(d, last_date_)) {
    date_known_ = true;
    last_date_ = d;
    last_days_ = DaysOf(d);
  }
  return last_days_;
}

}  // namespace bbflash::hw
