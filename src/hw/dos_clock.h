#pragma once
// The DOS clock: WaitMs and ClockMs written over the DOS date and time of day,
// which advance in timer ticks of about 55 ms.

#include <cstdint>

namespace bbflash::hw {

struct DosTime {
  std::uint8_t hours = 0;
  std::uint8_t minutes = 0;
  std::uint8_t seconds = 0;
  std::uint8_t hundredths = 0;
};

struct DosDate {
  std::uint16_t year = 1980;
  std::uint8_t month = 1;
  std::uint8_t day = 1;
};

// INT 21h AH=2Ch and AH=2Ah on DOS; the virtual clock on the simulated PC; a
// script in tests.
class TimeOfDaySource {
 public:
  virtual ~TimeOfDaySource() = default;
  virtual DosTime GetTime() = 0;
  virtual DosDate GetDate() = 0;
};

class DosClock {
 public:
  explicit DosClock(TimeOfDaySource& source) : source_(source) {}

  // Records the start time that ClockMs counts from (date and time, read once).
  void Start();
  // Ends at the first tick within half a tick of the deadline; WaitMs(0) reads nothing.
  void WaitMs(std::uint32_t ms);
  // Milliseconds since Start(), 10 ms resolution; 0xFFFFFFFF past 4,294,966 s.
  // Reads the date and the time; the date again only after midnight.
  [[nodiscard]] std::uint32_t ClockMs();

 private:
  TimeOfDaySource& source_;
  std::int64_t start_seconds_ = 0;
  std::int64_t start_hundredths_ = 0;
  // The time of day of the last reading (the start's, at first): a reading
  // whose time is lower has crossed midnight.
  std::int64_t last_ms_of_day_ = 0;
  // The date of the last reading and its day count (the calendar is worked
  // out again only when the date changes).
  bool date_known_ = false;
  DosDate last_date_;
  std::int64_t last_days_ = 0;
  [[nodiscard]] std::int64_t DaysOfDate(const DosDate& d);
};

}  // namespace bbflash::hw
