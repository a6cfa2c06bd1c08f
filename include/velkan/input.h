// Velkan, keys from the caller or the local keyboard.
//
// DoorReadKey waits for one key from either side and returns its code: the character, or
// an extended key folded into 80h..FFh (keyUp, keyDown, keyLeft, keyRight, keyHome,
// keyEnd; the caller's ESC [ cursor sequences give the same codes). While it waits it
// serves the sysop's hot keys and enforces the call's limits: lost carrier ends the door
// with 99, the time limit and inactivity with 0, after their warnings. KeyWaiting tells
// whether a key is there without waiting; MinutesLeft is the caller's time left.
#pragma once

#include "kit/session/key_input.h"
