// Wall-clock time broken down in the local time zone.
#pragma once

#include <chrono>

namespace mirlot::platform {

struct LocalTime {
  int year, month, day, hour, minute, second, millisecond;
};

LocalTime ToLocalTime(std::chrono::system_clock::time_point t);

}  // namespace mirlot::platform
