/*
 * Splits a system_clock time into local calendar fields, with milliseconds kept separately.
 */
#include <time.h>

#include "platform/clock.h"

namespace mirlot::platform {

LocalTime ToLocalTime(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto since = t.time_since_epoch();
  const time_t secs = static_cast<time_t>(floor<seconds>(since).count());
  // Flooring keeps ms in 0..999 before the epoch too: -1 ms gives secs -1 and ms 999.
  const int ms = static_cast<int>(floor<milliseconds>(since).count() - static_cast<long long>(secs) * 1000);
  struct tm tm {};
  localtime_r(&secs, &tm);
  return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ms};
}

}  // namespace mirlot::platform
