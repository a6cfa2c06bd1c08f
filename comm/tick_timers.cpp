#include "comm/tick_timer.h"
#include "pc/bios_data.h"
#include "pc/cpu.h"
#include "pc/memory.h"
#include "rt/crt.h"
#include "rt/dos_unit.h"

namespace velkan {

uint32_t loopsPerMs = 0;

namespace {

bool calibrated = false;

const pc::FarPtr kTickLow(pc::bda::kSeg, pc::bda::kTickCount);
const pc::FarPtr kTickHigh(pc::bda::kSeg, pc::bda::kTickCount + 2);
// A byte of the BIOS data area that never changes: the delay loop watches it so that
// only its counter ends it.
const pc::FarPtr kSteadyByte(pc::bda::kSeg, 0x0000);

// Passes before the calibration gives up waiting for a tick that never comes (a
// stopped clock): many ticks' worth on any running clock.
constexpr uint32_t kTickWaitLimit = 0x01000000;
// Used when no tick could be measured; generous rather than short.
constexpr uint32_t kFallbackLoopsPerMs = 100000;

// The one loop of calibration and delays, so a pass costs the same in both. Every
// pass reads the watched byte through the machine, which keeps the clock going.
// Returns the counter as it stood when the loop ended.
uint32_t DelayLoop(uint32_t counter, pc::FarPtr watched, uint8_t startValue) {
  for (;;) {
    if (counter-- == 0) return counter;
    if (pc::PeekB(watched) != startValue) return counter;
  }
}

}  // namespace

int32_t ReadTickCount() {
  // The machine keeps the count current on every access, so a carry between the two
  // word reads is caught by reading the low word once more.
  for (;;) {
    bool flag = pc::DisableInterrupts();
    uint16_t low = pc::PeekW(kTickLow);
    uint16_t high = pc::PeekW(kTickHigh);
    uint16_t again = pc::PeekW(kTickLow);
    pc::RestoreInterrupts(flag);
    if (again >= low) return int32_t((uint32_t(high) << 16) | low);
  }
}

int32_t TicksToSeconds(int32_t ticks) {
  return int32_t((int64_t(ticks) + 9) * 92 / 1675);
}
int32_t SecondsToTicks(int32_t seconds) {
  return int32_t(int64_t(seconds) * 1675 / 92);
}

void StartTimer(TickTimer& t, int32_t ticks) {
  if (ticks > TicksPerDay) ticks = TicksPerDay;
  t.startTick = ReadTickCount();
  t.expireTick = t.startTick + ticks;
}

void StartTimerSeconds(TickTimer& t, int32_t seconds) {
  StartTimer(t, SecondsToTicks(seconds));
}

bool TimerExpired(TickTimer t) {
  int32_t now = ReadTickCount();
  if (now > t.expireTick) return true;
  if (now >= t.startTick) return false;
  return now + TicksPerDay > t.expireTick;
}

int32_t ElapsedTicks(TickTimer t) {
  int32_t now = ReadTickCount();
  if (now >= t.startTick) return now - t.startTick;
  return (TicksPerDay - t.startTick) + now;
}

int32_t ElapsedSeconds(TickTimer t) {
  return TicksToSeconds(ElapsedTicks(t));
}

void DelayTicks(int32_t ticks) {
  if (ticks <= 0) return;
  if (ticks > TicksPerDay) ticks = TicksPerDay;
  TickTimer t;
  StartTimer(t, ticks);
  while (!TimerExpired(t)) {
  }
}

void CalibrateDelay() {
  pc::EnableInterrupts();
  uint8_t start = pc::PeekB(kTickLow);
  if (DelayLoop(kTickWaitLimit, kTickLow, start) == 0xFFFFFFFF) {
    loopsPerMs = kFallbackLoopsPerMs;
    calibrated = true;
    return;
  }
  start = pc::PeekB(kTickLow);
  uint32_t counter = DelayLoop(0xFFFFFFE4, kTickLow, start);
  // ~counter is the passes plus 27.
  uint64_t passes = uint64_t(~counter) - 27;
  // A tick is 65536 / 1193182 s, 54.9254 ms rather than 55: divide by its true length,
  // rounding up, so that an undisturbed delay is never short.
  uint64_t perMs = (passes * 1193182 + 65535999) / 65536000;
  loopsPerMs = perMs == 0 ? 1 : uint32_t(perMs > 0xFFFFFFFF ? 0xFFFFFFFF : perMs);
  calibrated = true;
}

int32_t MsToTicks(uint32_t ms) {
  return int32_t((uint64_t(ms) * 1193182 / 65536 + 999) / 1000);
}

void DelayMs(uint16_t ms) {
  if (ms == 0) return;
  if (!calibrated) CalibrateDelay();
  int64_t start = rt::ClockMicros();
  uint8_t steady = pc::PeekB(kSteadyByte);
  for (uint16_t i = 0; i < ms; ++i) DelayLoop(loopsPerMs, kSteadyByte, steady);
  // The host runs other work too: passes slowed while the loop was measured make the
  // count too small for a quieter moment. What the loop fell short by is waited out on
  // the machine clock, so a delay is never shorter than asked.
  int64_t shortBy = int64_t(ms) * 1000 - (rt::ClockMicros() - start);
  if (shortBy > 0) rt::Delay(uint16_t((shortBy + 999) / 1000));
}

void InitTickTimers() {
  CalibrateDelay();
}

}  // namespace velkan
