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
bool detail::activity = false;

namespace {

constexpr int64_t kNever = std::numeric_limits<int64_t>::max();

// Host I/O is pumped at most this often from the busy paths; a byte from the host is
// therefore seen within this time even by a program that never idles.
constexpr int64_t kPumpIntervalMicros = 100;

// The platform calls a yield makes of its own between two idle calls (its INT and the
// handler's STI). An idle call that follows a wait with no more than these in between
// comes from a program that yields twice in a row, as the kit does (INT 15h, then
// INT 2Fh): it has looked at nothing since it was woken.
constexpr uint64_t kYieldCalls = 4;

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
  // The platform calls made when the last idle call returned, and whether it waited.
  uint64_t callsAtReturn = 0;
  bool waited = false;
  // The program yields twice in a row: the first of the two sleeps for both (see Idle).
  bool pairedYields = false;
  bool pairedWait = false;             // the last wait was such a first yield's
  int64_t idleDeadline = kNoDeadline;  // the program's, on the machine's clock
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

uint64_t PlatformCalls() {
  return machineCounters.serviceCalls + machineCounters.portAccesses;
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
  for (size_t i = 0; i < m.pumps.size(); ++i) m.pumps[i]->Idling();
  bool direct = PlatformCalls() - m.callsAtReturn <= kYieldCalls;
  bool waited = m.waited, pairedWait = m.pairedWait;
  m.waited = m.pairedWait = false;
  // A program that yields twice in a row sleeps once for the pair: the first yield waits
  // through the tick at which the second would have woken, and the second, which has
  // seen nothing since, goes on at once. Its passes meet the same ticks as with a wait
  // for each yield, at half the wake-ups. A program that works after such a wait is
  // one that yields once at a time again.
  if (direct && pairedWait) {
    Service();
    m.callsAtReturn = PlatformCalls();
    return;
  }
  if (direct && waited) m.pairedYields = true;
  if (!direct && pairedWait) m.pairedYields = false;
  // Everything the host side holds goes out before the machine sleeps.
  PumpSoon();
  Service();
  InterruptController* pic = GetInterruptController();
  // What came since the last look (an interrupt served, a key) is the program's to see
  // before anything else: it looks first and sleeps at its next idle call.
  bool busy = detail::activity;
  detail::activity = false;
  if (m.waiter && !busy && !(pic && pic->InterruptPending())) {
    bool paired = m.pairedYields && !direct;
    bool named = m.idleDeadline != kNoDeadline;
    int64_t wait = named ? HostMicrosUntil(m.idleDeadline) : MicrosToNextTick(paired ? 1 : 0);
    for (HostPump* p : m.pumps) {
      int64_t t = p->MicrosToNextEvent();
      if (t >= 0 && t < wait) wait = t;
    }
    // A deadline already passed: the program has work in hand and no wait is due.
    if (!named || wait > 0) {
      m.waiter->WaitForInput(wait);
      m.waited = true;
      m.pairedWait = paired;
    }
  }
  PumpSoon();
  Service();
  m.callsAtReturn = PlatformCalls();
}

void IdleUntil(int64_t clockMicros) {
  m.idleDeadline = clockMicros;
}

void ResetMachine() {
  m = MachineState{};
  detail::activity = false;
  UnmapAllIo();
  ClearArena();
  ResetCpu();
  serviceGate = ServiceGate{};
  nodeStatus = NodeStatus{};
}

}  // namespace pc
