// Elapsed time and delays in BIOS ticks.
#pragma once
#include <cstdint>

namespace velkan {

constexpr int32_t TicksPerDay = 1573040;

struct TickTimer {
  int32_t startTick = 0;
  int32_t expireTick = 0;
};

// Passes of the delay loop in one millisecond. 32 bits wide: a pass here is far
// quicker than on the PCs of the era, and one tick holds more than 55 * 65535 passes.
extern uint32_t loopsPerMs;

int32_t ReadTickCount();
void StartTimer(TickTimer& t, int32_t ticks);
void StartTimerSeconds(TickTimer& t, int32_t seconds);
bool TimerExpired(TickTimer t);
int32_t ElapsedTicks(TickTimer t);
int32_t ElapsedSeconds(TickTimer t);
int32_t TicksToSeconds(int32_t ticks);
int32_t SecondsToTicks(int32_t seconds);
// Rounded up, so a wait of that many ticks is never shorter than asked.
int32_t MsToTicks(uint32_t ms);
void DelayTicks(int32_t ticks);
void DelayMs(uint16_t ms);
void CalibrateDelay();
void InitTickTimers();

}  // namespace velkan
