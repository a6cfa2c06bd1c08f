// The host's descriptors that the machine's idle wait watches.
#pragma once
#include <cstdint>

#include "pc/machine.h"

namespace host {

// Something that holds output back for a while and must let it go before the machine
// sleeps (a line gathering a stream into large writes).
class WaitListener {
 public:
  virtual ~WaitListener() = default;
  virtual void BeforeWait() = 0;
};

class Poller : public pc::HostWaiter {
 public:
  void AddListener(WaitListener* l);
  void RemoveListener(WaitListener* l);
  // Watch fd for input (and, with wantWrite, for room to write).
  void Add(int fd, bool wantWrite = false);
  void Remove(int fd);
  void SetWantWrite(int fd, bool wantWrite);
  // Whether fd's input wakes the wait (on when added).
  void SetWantRead(int fd, bool wantRead);
  // Whether the last wait found fd ready; forgets it, so each readiness is taken once.
  bool TakeReady(int fd);
  // The waits so far.
  uint64_t Waits() const;
  void WaitForInput(int64_t maxMicros) override;
};

Poller& ThePoller();

}  // namespace host
