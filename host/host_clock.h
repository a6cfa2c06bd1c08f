// The host's real clock for the machine.
#pragma once
#include "pc/clock.h"

namespace host {

class RealClock : public pc::HostClock {
 public:
  int64_t MonotonicMicros() override;
  int64_t LocalMicros() override;
  // The next reading is a fresh one (after the machine slept).
  void Invalidate() { calls_ = 0; }

 private:
  unsigned calls_ = 0;
  int64_t last_ = 0;
};

RealClock& TheRealClock();

}  // namespace host
