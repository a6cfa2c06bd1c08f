/*
 * Keeps the door's two callbacks for the key wait; one shared flag stops either from starting
 * while one is still running.
 */
#include "kit/session/door_hooks.h"

#include "comm/tick_timer.h"

namespace velkan {

namespace {

DoorHook idleHook = nullptr;
DoorHook redrawHook = nullptr;
int32_t idleTicks = 0;
TickTimer idleTimer;
// A hook that writes goes through the output, never back into itself.
bool inHook = false;

}  // namespace

uint32_t redrawCount = 0;

void SetIdleHook(DoorHook hook, uint16_t everyMs) {
  idleHook = hook;
  idleTicks = MsToTicks(everyMs);
  // A zero interval would leave the timer expired on every pass.
  if (idleTicks < 1) idleTicks = 1;
  StartTimer(idleTimer, idleTicks);
}

void SetRedrawHook(DoorHook hook) {
  redrawHook = hook;
}

const TickTimer* IdleHookTimer() {
  return idleHook ? &idleTimer : nullptr;
}

void RunIdleHook() {
  if (!idleHook || inHook || !TimerExpired(idleTimer)) return;
  inHook = true;
  idleHook();
  inHook = false;
  // Restarted after the hook returns, so its own running time does not shorten the pause.
  StartTimer(idleTimer, idleTicks);
}

void ScreenWrittenOver() {
  if (!redrawHook || inHook) return;
  inHook = true;
  redrawHook();
  inHook = false;
  ++redrawCount;
}

}  // namespace velkan
