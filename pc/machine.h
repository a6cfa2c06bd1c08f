// The machine's heartbeat. Every platform call (port I/O, device memory, software
// interrupts, the idle call) first runs Service(): host I/O is pumped without
// blocking, the clock is brought up to date and pending hardware interrupts are
// delivered. Idle() blocks on the host until input or the next clock tick.
#pragma once
#include <cstdint>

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

void Service();
// Something happened that the program will want to act on (an interrupt was served, a
// key came in): the idle call does not block for a moment after it.
void NoteActivity();
// The multitasker idle call: gives the host the time until something happens.
void Idle();

// The BBS ended the call from outside (SIGHUP or SIGTERM to the process). The host
// raises it; the program's handler runs at the next platform call.
using HangupHandler = void (*)();
void SetHangupHandler(HangupHandler h);
HangupHandler GetHangupHandler();
void RaiseHangup();

// Clears memory, vectors, ports and pumps (a cold start; tests use it).
void ResetMachine();

}  // namespace pc
