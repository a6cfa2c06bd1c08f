// The host's descriptors that the machine's idle wait watches.
#pragma once
#include <cstdint>

#include "pc/machine.h"

namespace host {

class Poller : public pc::HostWaiter {
 public:
  // Watch fd for input (and, with wantWrite, for room to write).
  void Add(int fd, bool wantWrite = false);
  void Remove(int fd);
  void SetWantWrite(int fd, bool wantWrite);
  void WaitForInput(int64_t maxMicros) override;
};

Poller& ThePoller();

}  // namespace host
