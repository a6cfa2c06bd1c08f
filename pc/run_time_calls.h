// What a run-time library has of the machine beyond the CPU's instructions: the call
// that lets the machine catch up without touching a device, the multitasker's idle
// call, the clock read finer than its ticks (with the host's own, which a stopped test
// clock cannot hold), and the hook the BBS's hang-up runs. Declared again here, apart
// from the machine's inside, so that rt/ names nothing else of it.
#pragma once
#include <cstdint>

#include "pc/machine.h"

namespace pc {

inline void Service();
void Idle();

int64_t ClockMicros();
int64_t ClockMicrosAtTickEdge(int32_t ticksAhead);
void IdleUntil(int64_t clockMicros);
class HostClock;
HostClock* GetHostClock();

using HangupHandler = void (*)();
void SetHangupHandler(HangupHandler h);

}  // namespace pc
