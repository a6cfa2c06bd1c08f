// The BIOS keyboard: the type-ahead buffer at 0040:001Eh-003Dh (head 001Ah, tail
// 001Ch, 15 keys), the shift flags at 0040:0017h and INT 16h. Host keys arrive as
// (character, scan code, shift state) through PushKey.
#pragma once
#include <cstdint>

namespace pc {

// Shift flag bits at 0040:0017h.
constexpr uint8_t kShiftRight = 0x01;
constexpr uint8_t kShiftLeft = 0x02;
constexpr uint8_t kShiftCtrl = 0x04;
constexpr uint8_t kShiftAlt = 0x08;

// Points INT 16h at the keyboard BIOS and empties the buffer.
void InstallKeyboard();

// The keyboard interrupt's work: queues a key with the shift state it was typed with.
// False (and the key dropped) when the buffer is full.
bool PushKey(uint8_t ascii, uint8_t scan, uint8_t shiftFlags = 0);

// Number of keys waiting.
int KeysQueued();

// Times a program moved the buffer's head itself, past the BIOS: a flush of what was
// typed ahead (the kit's reads go through INT 16h).
uint32_t KeyboardHeadMoves();

// Brings the shift flags up to date after a program moved the buffer head itself; the
// keyboard's service hook and every INT 16h call do this too.
void SyncKeyboard();

}  // namespace pc
