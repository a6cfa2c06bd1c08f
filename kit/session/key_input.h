// The one key wait of the kit, with the limits of the call it enforces, and the
// arithmetic of the time the caller has left.
#pragma once
#include <cstdint>

#include "comm/tick_timer.h"

namespace velkan {

// Key codes of the extended keys, from either side.
constexpr uint8_t keyUp = 0xC8;
constexpr uint8_t keyDown = 0xD0;
constexpr uint8_t keyLeft = 0xCB;
constexpr uint8_t keyRight = 0xCD;
constexpr uint8_t keyHome = 0xC7;
constexpr uint8_t keyEnd = 0xCF;

// Waits for a key from the local keyboard or the caller, turning the caller's ESC "["
// cursor sequences into the local cursor keys' codes. May end the program: lost
// carrier (99), time limit or inactivity (0).
uint8_t DoorReadKey();
// The same without throwing away what was typed ahead locally after the key (a chat keeps
// every letter of a burst).
uint8_t ReadKeyKeepingTypeAhead();
// The key of a caller's ESC "[" sequence ending in letter (upper case): A B C D the cursor
// keys, H Home, K End; 0 for any other.
uint8_t CursorSequenceKey(uint8_t letter);
// How long DoorReadKey waits, after its polls, for the rest of a caller's ESC sequence.
uint16_t EscapeSequenceWaitMs();
// The polling loop behind DoorReadKey; never returns 0.
uint8_t WaitForKey();
// The same loop, giving up with 0 once limit (when given) has expired.
uint8_t WaitForKeyUntil(const TickTimer* limit);
// A key of the local keyboard, extended keys folded into 80h..FFh.
uint8_t ReadLocalKey();
// The scan-code half of ReadLocalKey.
uint8_t ExtendedKeyCode(uint8_t scanCode);
bool KeyWaiting();
void ReadCallerByte(uint8_t& key);
// Minutes of the caller's time limit still left, counted from the drop file's reading.
int16_t MinutesLeft();
// The same for a given clock time: the one place the arithmetic lives.
int16_t MinutesLeftAt(uint16_t hour, uint16_t minute);
// Throws away what was typed ahead on the local keyboard.
void FlushKeyboardBuffer();

// Text of the warnings, kept here so that the tests and the wait agree.
constexpr const char* inactivityWarningText = "Warning: Inactivity timeout in ";
constexpr const char* twoMinuteWarningText =
    "Warning: Less then 2 minutes remaining for this call.";
constexpr const char* timeExpiredText = "Your time limit has expired, please call back tomorrow.";

}  // namespace velkan
