#include "sim/dos_time.h"

namespace bbflash::sim {
namespace {

// 1,193,182 / 65,536 Hz reduced: a tick is 32,768 / 596,591 s.
constexpr std::uint64_t TickNum = 596'591;
constexpr std::uint64_t TickDen = 32'768;
constexpr std::uint64_t HundredthsPerDay = 8'640'000;
constexpr int DaysInMonth[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

std::int64_t DaysFromCivil(std::int64_t y, int m, int d) {
  y -= m <= 2 ? 1 : 0;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

void CivilFromDays(std::int64_t z, std::int64_t& y, int& m, int& d) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y = yoe + era * 400 + (m <= 2 ? 1 : 0);
}

}  // namespace

std::uint64_t TicksIn(Nanos elapsed) {
  // ticks = floor(ns * TickNum / (TickDen * 1e9)), split so nothing overflows.
  const std::uint64_t s = elapsed / Sec;
  const std::uint64_t f = elapsed % Sec;
  const std::uint64_t a = s * TickNum;
  return a / TickDen + ((a % TickDen) * Sec + f * TickNum) / (TickDen * Sec);
}

Nanos TickStart(std::uint64_t ticks) {
  // ticks * TickDen * 1e9 / TickNum, split so nothing overflows, then settled
  // on the exact definition (TicksIn) by stepping a few nanoseconds.
  const std::uint64_t q = ticks / TickNum;
  const std::uint64_t r = ticks % TickNum;
  const std::uint64_t a = r * TickDen;  // < 2^35
  Nanos t = q * TickDen * Sec + a / TickNum * Sec + (a % TickNum) * Sec / TickNum;
  while (TicksIn(t) < ticks) ++t;
  while (t > 0 && TicksIn(t - 1) >= ticks) --t;
  return t;
}

DosDateTime DosTimeAfter(const DosDateTime& start, Nanos elapsed) {
  return DosTimeAfterTicks(start, TicksIn(elapsed));
}

DosDateTime DosTimeAfterTicks(const DosDateTime& start, std::uint64_t ticks) {
  // Hundredths in the ticks, rounded down: ticks * 65,536 * 100 / 1,193,182.
  const std::uint64_t passed = ticks / TickNum * (TickDen * 100) + (ticks % TickNum) * (TickDen * 100) / TickNum;
  const std::uint64_t of_day =
      ((std::uint64_t{start.hours} * 60 + start.minutes) * 60 + start.seconds) * 100 + start.hundredths + passed;
  std::uint64_t h = of_day % HundredthsPerDay;
  const std::int64_t days = static_cast<std::int64_t>(of_day / HundredthsPerDay);

  DosDateTime t;
  std::int64_t y = 0;
  int m = 0;
  int d = 0;
  CivilFromDays(DaysFromCivil(start.year, start.month, start.day) + days, y, m, d);
  t.year = static_cast<std::uint16_t>(y);
  t.month = static_cast<std::uint8_t>(m);
  t.day = static_cast<std::uint8_t>(d);
  t.hundredths = static_cast<std::uint8_t>(h % 100);
  h /= 100;
  t.seconds = static_cast<std::uint8_t>(h % 60);
  h /= 60;
  t.minutes = static_cast<std::uint8_t>(h % 60);
  t.hours = static_cast<std::uint8_t>(h / 60);
  return t;
}

bool ValidDate(int year, int month, int day) {
  if (month < 1 || month > 12 || day < 1) return false;
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  const int max = DaysInMonth[month - 1] + (month == 2 && leap ? 1 : 0);
  return day <= max;
}

}  // namespace bbflash::sim
