/*
 * Reads the host's monotonic and wall clocks as microsecond counts for the machine.
 */
#include "host/host_clock.h"

#include <time.h>

namespace host {

int64_t MonotonicMicros() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

int64_t RealClock::MonotonicMicros() {
  // Without host:: this would call itself.
  return host::MonotonicMicros();
}

void RealClock::Invalidate() {
  if (pc::GetHostClock() == this) pc::FreshReadingNext();
}

int64_t RealClock::LocalMicros() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  tm local;
  time_t secs = ts.tv_sec;
  localtime_r(&secs, &local);
  // With secs 1000 and an offset of 3600 this gives 4600000000 plus the fraction.
  return (int64_t(secs) + local.tm_gmtoff) * 1000000 + ts.tv_nsec / 1000;
}

RealClock& TheRealClock() {
  static RealClock c;
  return c;
}

}  // namespace host
