// Keys for the door's own input: the caller's whole ESC sequences (ESC "[" n "~", ESC "O"
// x, with or without modifiers) read as the codes of the local keys, with nothing left
// over as text, type-ahead kept, and an optional time-out.
#pragma once
#include <cstdint>

#include "kit/console/sysop_keys.h"
#include "kit/session/key_input.h"

namespace velkan {

// Key codes beyond those of the key wait and the hot keys: 128 plus the BIOS scan code,
// F11 and F12 folded as the local keyboard folds them.
constexpr uint8_t keyShiftTab = 0x8F;
constexpr uint8_t keyF2 = 0xBC;
constexpr uint8_t keyF3 = 0xBD;
constexpr uint8_t keyF4 = 0xBE;
constexpr uint8_t keyF5 = 0xBF;
constexpr uint8_t keyF6 = 0xC0;
constexpr uint8_t keyF7 = 0xC1;
constexpr uint8_t keyF8 = 0xC2;
constexpr uint8_t keyF9 = 0xC3;
constexpr uint8_t keyF11 = 0x8B;
constexpr uint8_t keyF12 = 0x8C;
constexpr uint8_t keyEnter = 0x0D;
constexpr uint8_t keyEscape = 0x1B;
constexpr uint8_t keyBackspace = 0x08;
constexpr uint8_t keyRubout = 0x7F;  // what many terminals send for Backspace
constexpr uint8_t keyCtrlU = 0x15;

// The next key from the caller or the local keyboard, with the key wait's checks (carrier,
// time limit, inactivity, the sysop's keys). A caller's ESC sequence comes back as one
// code; one the kit does not know is swallowed whole. Keys typed ahead stay queued.
uint8_t DoorGetKey();
// The same, giving up after ms milliseconds (counted in the clock's ticks) with 0.
uint8_t DoorGetKeyWithin(uint32_t ms);
// Whether the last key of those two was an extended key (a local one, or a caller's
// sequence) rather than a character: a caller's CP437 letter 90h and Alt+Q share a code.
bool DoorKeyExtended();

// The key of a whole sequence as it follows its ESC ("[3~", "OP", "[1;5C"); 0 for one
// no key has.
uint8_t SequenceKeyCode(const rt::CountedString& afterEsc);

}  // namespace velkan
