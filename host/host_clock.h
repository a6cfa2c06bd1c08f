// The host's real clock for the machine.
#pragma once
#include "pc/clock.h"

namespace host {

class RealClock : public pc::HostClock {
 public:
  int64_t MonotonicMicros() override;
  int64_t LocalMicros() override;
  unsigned CallsPerReading() const override { return 64; }
  // The machine's next reading is a fresh one (after it slept).
  void Invalidate();
};

RealClock& TheRealClock();

// The host's monotonic clock in microseconds, for the host's own bounds and pacing.
int64_t MonotonicMicros();

}  // namespace host
