// Velkan, the door's procedures run from inside the key wait.
//
// SetIdleHook(hook, everyMs): hook runs every everyMs while the door waits for a key (a
// clock, a message from another node). SetRedrawHook(hook): hook runs after the sysop's
// chat, shell or Alt+T file, or one of the kit's warnings, wrote over the caller's screen,
// so the door can draw its screen again. Hooks may write but must not wait for keys.
#pragma once

#include "kit/session/door_hooks.h"
