#include "pc/machine.h"

#include <algorithm>
#include <limits>
#include <vector>

#include "pc/clock.h"
#include "pc/cpu.h"
#include "pc/io.h"
#include "pc/memory.h"
#include "pc/node_status.h"

namespace pc {

ServiceGate serviceGate;
MachineCounters machineCounters;
int64_t detail::lastActivity = -1000000;

namespace {

constexpr int64_t kNever = std::numeric_limits<int64_t>::max();

// Host I/O is pumped at most this often from the busy paths; a byte from the host is
// therefore seen within this time even by a program that never idles.
constexpr int64_t kPumpIntervalMicros = 100;

// A program that yields on every pass of its loop (as the key wait does, right after
// taking a key) must not lose a clock tick to each yield while it still has work in
// hand: for this long after an interrupt or a key, the idle call only services.
constexpr int64_t kActivityGraceMicros = 2000;

struct MachineState {
  std::vector<HostPump*> pumps;
  HostWaiter* waiter = nullptr;
  HangupHandler hangupHandler = nullptr;
  bool hangupPending = false;
  bool inService = false;
  // The next pump is due at once (the idle call flushes everything before it sleeps).
  bool pumpNow = true;
  int64_t lastPump = 0;
  int64_t nextTickAt = 0;        // host micros of the next BIOS tick edge
  int64_t nextEventAt = kNever;  // the earliest event a device announced
};
MachineState m;

int64_t Now() {
  return ServiceMicros();
}

void PumpAll() {
  ++machineCounters.pumps;
  for (size_t i = 0; i < m.pumps.size(); ++i) m.pumps[i]->Pump();
}

void SetDeadline() {
  serviceGate.deadline = std::min({m.lastPump + kPumpIntervalMicros, m.nextTickAt, m.nextEventAt});
}

void PumpSoon() {
  m.pumpNow = true;
  ServiceSoon();
}

}  // namespace

void AddPump(HostPump* p) {
  if (std::find(m.pumps.begin(), m.pumps.end(), p) == m.pumps.end()) m.pumps.push_back(p);
}
void RemovePump(HostPump* p) {
  m.pumps.erase(std::remove(m.pumps.begin(), m.pumps.end(), p), m.pumps.end());
}
void SetHostWaiter(HostWaiter* w) {
  m.waiter = w;
}

void ServiceBy(int64_t hostMicros) {
  if (hostMicros < m.nextEventAt) m.nextEventAt = hostMicros;
  if (hostMicros < serviceGate.deadline) {
    serviceGate.deadline = hostMicros;
    if (hostMicros <= ServiceMicros()) LookNext();
  }
}

void ServiceWork() {
  if (!m.inService) {
    ++machineCounters.serviceWork;
    m.inService = true;
    // Cleared first: whatever raises it again while this runs gets its own turn.
    serviceGate.prompt = false;
    try {
      int64_t now = Now();
      // A clock that went back (a test clock set anew) counts as one whose time is up.
      if (m.pumpNow || now - m.lastPump >= kPumpIntervalMicros || now < m.lastPump) {
        m.pumpNow = false;
        m.lastPump = now;
        m.nextEventAt = kNever;
        PumpAll();
      } else if (now >= m.nextEventAt) {
        m.nextEventAt = kNever;
        for (size_t i = 0; i < m.pumps.size(); ++i) m.pumps[i]->Advance();
      }
      if (now >= m.nextTickAt || ClockChanged()) {
        UpdateBiosClock();
        m.nextTickAt = now + MicrosToNextTick();
      }
      if (m.hangupPending && m.hangupHandler) {
        m.hangupPending = false;
        m.hangupHandler();
      }
    } catch (...) {
      m.inService = false;
      SetDeadline();
      throw;
    }
    SetDeadline();
    m.inService = false;
  }
  DeliverInterrupts();
}

namespace {
// The calls left on this reading need not look.
void StayQuiet() {
  serviceGate.quietCalls += detail::serviceClock.callsLeft;
  detail::serviceClock.callsLeft = 0;
}
}  // namespace

void ServiceLook() {
  int64_t now = ReadServiceMicros();
  if (!ServiceDue(now)) {
    StayQuiet();
    return;
  }
  if (!serviceGate.prompt && now < serviceGate.deadline) {
    // Due for an interrupt alone: its handler runs with IF clear, so its own calls find
    // nothing due either, unless something they do says otherwise.
    StayQuiet();
    DeliverInterrupts();
  } else {
    ServiceWork();
  }
  if (ServiceDue(ServiceMicros()))
    LookNext();
  else
    StayQuiet();
}

void SetHangupHandler(HangupHandler h) {
  m.hangupHandler = h;
}
HangupHandler GetHangupHandler() {
  return m.hangupHandler;
}
void RaiseHangup() {
  m.hangupPending = true;
  ServiceSoon();
}

void Idle() {
  // Everything the host side holds goes out before the machine sleeps.
  PumpSoon();
  Service();
  InterruptController* pic = GetInterruptController();
  bool busy = Now() - detail::lastActivity < kActivityGraceMicros;
  if (m.waiter && !busy && !(pic && pic->InterruptPending())) {
    int64_t wait = MicrosToNextTick();
    for (HostPump* p : m.pumps) {
      int64_t t = p->MicrosToNextEvent();
      if (t >= 0 && t < wait) wait = t;
    }
    m.waiter->WaitForInput(wait);
  }
  PumpSoon();
  Service();
}

void ResetMachine() {
  m = MachineState{};
  detail::lastActivity = -1000000;
  UnmapAllIo();
  ClearArena();
  ResetCpu();
  serviceGate = ServiceGate{};
  nodeStatus = NodeStatus{};
}

}  // namespace pc
