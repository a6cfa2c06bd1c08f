#include "pc/machine.h"

#include <algorithm>
#include <vector>

#include "pc/clock.h"
#include "pc/cpu.h"
#include "pc/io.h"
#include "pc/memory.h"

namespace pc {

namespace {
std::vector<HostPump*> pumps;
HostWaiter* waiter = nullptr;
int64_t lastPump = -1000000;
bool inService = false;
HangupHandler hangupHandler = nullptr;
bool hangupPending = false;
int64_t lastActivity = -1000000;
int64_t lastClock = -1000000;

// The tick count moves every 55 ms; working it out at every port access would be most
// of the cost of a platform call.
constexpr int64_t kClockIntervalMicros = 50;

// A program that yields on every pass of its loop (as the key wait does, right after
// taking a key) must not lose a clock tick to each yield while it still has work in
// hand: for this long after an interrupt or a key, the idle call only services.
constexpr int64_t kActivityGraceMicros = 2000;

// Host I/O is pumped at most this often from the busy paths; a byte from the host is
// therefore seen within this time even by a program that never idles.
constexpr int64_t kPumpIntervalMicros = 100;

int64_t Now() { return ServiceMicros(); }

void PumpAll() {
  for (size_t i = 0; i < pumps.size(); ++i) pumps[i]->Pump();
}
}  // namespace

void AddPump(HostPump* p) {
  if (std::find(pumps.begin(), pumps.end(), p) == pumps.end()) pumps.push_back(p);
}
void RemovePump(HostPump* p) { pumps.erase(std::remove(pumps.begin(), pumps.end(), p), pumps.end()); }
void SetHostWaiter(HostWaiter* w) { waiter = w; }

void Service() {
  if (inService) return;
  inService = true;
  try {
    int64_t now = ReadServiceMicros();
    if (now - lastPump >= kPumpIntervalMicros || now < lastPump) {
      lastPump = now;
      PumpAll();
    }
    if (now - lastClock >= kClockIntervalMicros || now < lastClock || ClockChanged()) {
      lastClock = now;
      UpdateBiosClock();
    }
    if (hangupPending && hangupHandler) {
      hangupPending = false;
      hangupHandler();
    }
  } catch (...) {
    inService = false;
    throw;
  }
  inService = false;
  DeliverInterrupts();
}

void NoteActivity() { lastActivity = Now(); }

void SetHangupHandler(HangupHandler h) { hangupHandler = h; }
HangupHandler GetHangupHandler() { return hangupHandler; }
void RaiseHangup() { hangupPending = true; }

void Idle() {
  // Everything the host side holds goes out before the machine sleeps.
  lastPump = -1000000;
  Service();
  InterruptController* pic = GetInterruptController();
  bool busy = Now() - lastActivity < kActivityGraceMicros;
  if (waiter && !busy && !(pic && pic->InterruptPending())) {
    int64_t wait = MicrosToNextTick();
    for (HostPump* p : pumps) {
      int64_t t = p->MicrosToNextEvent();
      if (t >= 0 && t < wait) wait = t;
    }
    waiter->WaitForInput(wait);
  }
  lastPump = -1000000;
  Service();
}

void ResetMachine() {
  pumps.clear();
  waiter = nullptr;
  UnmapAllIo();
  ClearArena();
  ResetCpu();
  lastPump = -1000000;
  hangupHandler = nullptr;
  hangupPending = false;
  lastActivity = -1000000;
  lastClock = -1000000;
}

}  // namespace pc
