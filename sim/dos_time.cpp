/*
 * Converts virtual nanoseconds into whole PC timer ticks and back, and turns a tick count after a
 * start time into a DOS date and time of day. All of it is exact integer arithmetic on the reduced
 * tick ratio, split into quotients and remainders so that 64-bit products do not overflow. The
 * date relies on std::chrono's civil calendar for month and year rollover.
 */
#include "sim/dos_time.h"

#include <chrono>

namespace bbflash::sim {
namespace {

// 1,193,182 / 65,536 Hz reduced: a tick is 32,768 / 596,591 s.
constexpr std::uint64_t TickNum = 596'591;
constexpr std::uint64_t TickDen = 32'768;
// 24 * 60 * 60 * 100.
constexpr std::uint64_t HundredthsPerDay = 8'640'000;
}  // namespace

std::uint64_t TicksIn(Nanos elapsed) {
  // ticks = floor(ns * TickNum / (TickDen * 1e9)), split so nothing overflows.
  const std::uint64_t s = elapsed / Sec;
  const std::uint64_t f = elapsed % Sec;
  const std::uint64_t a = s * TickNum;
  // Whole seconds give their ticks directly, and the leftover part of a tick is combined with the
  // sub-second nanoseconds. For one second, a = 596,591 gives 18 ticks with a remainder of 6,767,
  // which adds no further tick, so the result is 18.
  return a / TickDen + ((a % TickDen) * Sec + f * TickNum) / (TickDen * Sec);
}

Nanos TickStart(std::uint64_t ticks) {
  // ticks * TickDen * 1e9 / TickNum, split so nothing overflows, then settled
  // on the exact definition (TicksIn) by stepping a few nanoseconds.
  const std::uint64_t q = ticks / TickNum;
  const std::uint64_t r = ticks % TickNum;
  const std::uint64_t a = r * TickDen;  // < 2^35
  // This estimate can be slightly off because of the truncations; 18 ticks come out at about
  // 0.9887 s.
  Nanos t = q * TickDen * Sec + a / TickNum * Sec + (a % TickNum) * Sec / TickNum;
  while (TicksIn(t) < ticks) ++t;
  while (t > 0 && TicksIn(t - 1) >= ticks) --t;
  // The first loop raises t until the tick count is reached. The second lowers t while the
  // previous nanosecond would still reach it. Stopping at t = 0 makes TickStart(0) return 0.
  return t;
}

DosDateTime DosTimeAfter(const DosDateTime& start, Nanos elapsed) {
  return DosTimeAfterTicks(start, TicksIn(elapsed));
}

DosDateTime DosTimeAfterTicks(const DosDateTime& start, std::uint64_t ticks) {
  // Hundredths in the ticks, rounded down: ticks * 65,536 * 100 / 1,193,182.
  const std::uint64_t passed = ticks / TickNum * (TickDen * 100) + (ticks % TickNum) * (TickDen * 100) / TickNum;
  // The start time in hundredths, plus the hundredths that passed. Whole days carry into the date.
  // For example, 23:59:59.99 plus 18 ticks (98 hundredths) is 8,639,999 + 98 = 8,640,097, which is
  // one day and 97 hundredths, so 00:00:00.97 on the next day.
  const std::uint64_t of_day =
      ((std::uint64_t{start.hours} * 60 + start.minutes) * 60 + start.seconds) * 100 + start.hundredths + passed;
  std::uint64_t h = of_day % HundredthsPerDay;
  const std::int64_t days = static_cast<std::int64_t>(of_day / HundredthsPerDay);

  DosDateTime t;
  using namespace std::chrono;
  // Adding days to sys_days takes care of month ends, leap years and year rollover.
  const year_month_day date{sys_days{year{start.year} / month{start.month} / day{start.day}} + std::chrono::days{days}};
  t.year = static_cast<std::uint16_t>(static_cast<int>(date.year()));
  t.month = static_cast<std::uint8_t>(static_cast<unsigned>(date.month()));
  t.day = static_cast<std::uint8_t>(static_cast<unsigned>(date.day()));
  t.hundredths = static_cast<std::uint8_t>(h % 100);
  h /= 100;
  t.seconds = static_cast<std::uint8_t>(h % 60);
  h /= 60;
  t.minutes = static_cast<std::uint8_t>(h % 60);
  t.hours = static_cast<std::uint8_t>(h / 60);
  return t;
}

bool ValidDate(int year, int month, int day) {
  // The range check comes first, so a negative month or day is never cast to unsigned. ok() then
  // rejects days past the month's end, such as February 29 in a common year.
  if (month < 1 || month > 12 || day < 1 || day > 31) return false;
  return std::chrono::year_month_day{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
                        std::chrono::day{static_cast<unsigned>(day)}}.ok();
}

}  // namespace bbflash::sim
