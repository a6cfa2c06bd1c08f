// Velkan, keys and lines for a door's own input.
//
// DoorGetKey is the door's key read: like DoorReadKey it waits for the caller or the local
// keyboard, serves the sysop's hot keys and enforces the call's limits (lost carrier 99,
// time limit and inactivity 0), but it keeps keys typed ahead (DoorReadKey throws the local
// ones away), reads a caller's whole ESC sequences as key codes (keyInsert, keyDelete,
// keyHome, keyEnd, keyPgUp, keyPgDn, keyF1..keyF12, the cursor keys; ESC [ n ~ and ESC O x,
// modifiers dropped; an unknown sequence is swallowed, never seen as text) and takes a
// caller's CR LF as one Enter. DoorKeyExtended tells an extended key from a character of
// the same code (80h..FFh). DoorGetKeyWithin(ms) gives up after ms with 0.
//
// DoorReadLine(maxLength), or DoorReadLine(LineInput) with a length, a CharSet of allowed
// characters (IncludeChar; empty: every printable one), a mask character and a starting
// text, reads a line until Enter with Backspace, Delete, Left, Right, Home, End and Ctrl+U.
// Its echo uses only BS and plain characters, so it works without ANSI.
//
// DoorAskYesNo(prompt, defaultYes) and DoorHotKeyMenu(prompt, "ABQ") ask for one key.
#pragma once

#include "kit/input/key_sequences.h"
#include "kit/input/line_input.h"
#include "kit/input/prompts.h"
