// The door's own procedures the kit runs from inside its key wait: one while nothing
// happens, one after something other than the door wrote over the caller's screen (the
// sysop's chat, shell or Alt+T file, the kit's warnings), so the door can draw it again.
#pragma once
#include <cstdint>

#include "comm/tick_timer.h"

namespace velkan {

using DoorHook = void (*)();

// Runs at most every everyMs milliseconds while the key wait waits (a clock on screen, a
// message from another node). It may write; it must not wait for a key. nullptr: none.
void SetIdleHook(DoorHook hook, uint16_t everyMs);
// Runs once each time the screen was written over, before the wait goes on. It may
// write; it must not wait for a key. nullptr: none.
void SetRedrawHook(DoorHook hook);

// The key wait's side.
void RunIdleHook();
// The idle hook's timer, for the wait's sleep; nullptr without a hook.
const TickTimer* IdleHookTimer();
void ScreenWrittenOver();
// Grows each time the redraw hook ran: the line input shows its text again after it.
extern uint32_t redrawCount;

}  // namespace velkan
