#include "host/host_clock.h"

#include <time.h>

namespace host {

// The machine asks at every platform call, and on some hosts a clock reading costs
// more than all the rest of the call; between fresh readings the last one serves.
// Busy code makes calls microseconds apart, and a sleep invalidates the reading.
int64_t RealClock::MonotonicMicros() {
  constexpr unsigned kCallsPerReading = 16;
  if (calls_++ % kCallsPerReading != 0) return last_;
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  last_ = int64_t(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
  return last_;
}

int64_t RealClock::LocalMicros() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  tm local;
  time_t secs = ts.tv_sec;
  localtime_r(&secs, &local);
  return (int64_t(secs) + local.tm_gmtoff) * 1000000 + ts.tv_nsec / 1000;
}

RealClock& TheRealClock() {
  static RealClock c;
  return c;
}

}  // namespace host
