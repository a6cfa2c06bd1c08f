// The host's real clock for the machine.
#pragma once
#include "pc/clock.h"

namespace host {

class RealClock : public pc::HostClock {
 public:
  int64_t MonotonicMicros() override;
  int64_t LocalMicros() override;
};

RealClock& TheRealClock();

}  // namespace host
