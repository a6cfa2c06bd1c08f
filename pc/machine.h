// The machine's heartbeat. Every platform call (port I/O, device memory, software
// interrupts, the idle call) first runs Service(): host I/O is pumped without
// blocking, the clock is brought up to date and pending hardware interrupts are
// delivered. Idle() blocks on the host until input or the next clock tick.
#pragma once
#include <cstdint>

#include "pc/clock.h"

namespace pc {

// Something on the host side that has to be pumped: a terminal, a line.
class HostPump {
 public:
  virtual ~HostPump() = default;
  // Moves what is ready without blocking.
  virtual void Pump() = 0;
  // How long until the device changes state by itself (a character leaves the shift
  // register, a FIFO time-out falls due); negative for nothing pending. Idle() wakes
  // then, so a waiting program's serial line keeps its speed.
  virtual int64_t MicrosToNextEvent() { return -1; }
  // Brings the device up to the present without touching the host: the service calls
  // it when an event the device announced with ServiceBy falls due between two pumps.
  virtual void Advance() {}
  // The program is at an idle call, where it looks for its next key, whether or not
  // the machine then sleeps: the sysop's keys go in here, ahead of any caller's backlog.
  virtual void Idling() {}
};

// Blocks until one of the host's descriptors is ready or the time is up.
class HostWaiter {
 public:
  virtual ~HostWaiter() = default;
  virtual void WaitForInput(int64_t maxMicros) = 0;
};

void AddPump(HostPump* p);
void RemovePump(HostPump* p);
void SetHostWaiter(HostWaiter* w);

// What a platform call checks before it does any service work. Between the deadlines
// nothing the program can see changes by itself: the tick count moves only at a tick
// edge, host I/O only at a pump, a device only at the event it announced. So a call
// that finds no deadline passed, no interrupt that could be taken and nothing raised
// from outside does no more than read the clock.
struct ServiceGate {
  bool interruptFlag = true;      // the CPU's IF
  bool interruptRequest = false;  // the interrupt controller would raise INTR
  bool prompt = true;             // serve at the next call (hang-up, clock set by hand)
  int64_t deadline = 0;           // host micros: the next pump, tick edge or device event
  // Calls that may pass without a look: at the last look nothing was due, and until
  // the next clock reading nothing can fall due unless one of the above changes, and
  // whatever changes them sends the next call to look (LookNext).
  unsigned quietCalls = 0;
};
extern ServiceGate serviceGate;

// The full service: pumps and clock when due, then interrupt delivery. For a call that
// found the prompt flag set or a deadline passed.
void ServiceWork();

// How often the platform calls came and how many did real work (benches read them).
// A port access counts only as one: the platform calls are serviceCalls + portAccesses.
struct MachineCounters {
  uint64_t serviceCalls = 0;
  uint64_t serviceWork = 0;
  uint64_t portAccesses = 0;
  uint64_t interrupts = 0;
  uint64_t pumps = 0;
};
extern MachineCounters machineCounters;

inline bool ServiceDue(int64_t now) {
  // Bitwise on purpose: one branch instead of three.
  return now >= serviceGate.deadline ||
         (serviceGate.prompt | (serviceGate.interruptRequest & serviceGate.interruptFlag));
}

// Takes the clock reading (shared, or fresh when its calls are used up), serves what is
// due and counts the calls that need not look again.
void ServiceLook();

// The service of a call that is counted already (a port access).
inline void ServiceCounted();

inline void Service() {
  ++machineCounters.serviceCalls;
  ServiceCounted();
}

// Kept small: it is inlined into every port access, and most of them come between two
// clock readings with nothing due.
inline void ServiceCounted() {
  if (serviceGate.quietCalls) {
    --serviceGate.quietCalls;
    return;
  }
  ServiceLook();
}

// Something a look checks has changed: the next call looks. The quiet calls it had
// left still share the clock reading.
inline void LookNext() {
  detail::serviceClock.callsLeft += serviceGate.quietCalls;
  serviceGate.quietCalls = 0;
}

// A device's next change of state by itself, in host micros (ServiceMicros time): the
// service advances the devices then, even between two regular pumps.
void ServiceBy(int64_t hostMicros);
// The next platform call does the full service (something changed from outside).
inline void ServiceSoon() {
  serviceGate.prompt = true;
  LookNext();
}

// Something happened that the program will want to act on (an interrupt was served, a
// key came in): the next idle call does not sleep, so the program looks first.
namespace detail {
extern bool activity;
}
inline void NoteActivity() {
  detail::activity = true;
}
// The multitasker idle call: gives the host the time until something happens.
void Idle();

// The program's next deadline on the machine's clock (ClockMicros time), named before
// it idles: the idle calls until the next IdleUntil sleep until then, or until input or
// a device event, instead of waking at every clock tick. A time already passed: they
// do not sleep (the program has work in hand). kNoDeadline: back to the tick.
constexpr int64_t kNoDeadline = INT64_MAX;
void IdleUntil(int64_t clockMicros);

// The BBS ended the call from outside (SIGHUP or SIGTERM to the process). The host
// raises it; the program's handler runs at the next platform call.
using HangupHandler = void (*)();
void SetHangupHandler(HangupHandler h);
HangupHandler GetHangupHandler();
void RaiseHangup();

// Clears memory, vectors, ports and pumps (a cold start; tests use it).
void ResetMachine();

}  // namespace pc
