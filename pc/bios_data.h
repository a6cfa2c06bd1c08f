// Fixed places in the BIOS data area (segment 0040h) and the ROM.
#pragma once
#include <cstdint>

namespace pc::bda {

constexpr uint16_t kSeg = 0x0040;
constexpr uint16_t kComBase = 0x00;       // 4 words: COM1..COM4 base addresses
constexpr uint16_t kLptBase = 0x08;       // 3 words
constexpr uint16_t kEquipment = 0x10;     // word
constexpr uint16_t kMemorySizeKb = 0x13;  // word
constexpr uint16_t kShiftFlags = 0x17;    // byte: bit 0 right Shift, 1 left Shift, 2 Ctrl, 3 Alt
constexpr uint16_t kShiftFlags2 = 0x18;   // byte
constexpr uint16_t kKbdHead = 0x1A;       // word: offset of the next key to read
constexpr uint16_t kKbdTail = 0x1C;       // word: offset where the next key goes
constexpr uint16_t kKbdBuffer = 0x1E;     // 16 words, 001Eh..003Dh
constexpr uint16_t kVideoMode = 0x49;     // byte
constexpr uint16_t kColumns = 0x4A;       // word
constexpr uint16_t kPageSize = 0x4C;      // word
constexpr uint16_t kPageStart = 0x4E;     // word
constexpr uint16_t kCursorPos = 0x50;     // 8 words: low byte column, high byte row
constexpr uint16_t kCursorType = 0x60;    // word: high byte start line, low byte end line
constexpr uint16_t kActivePage = 0x62;    // byte
constexpr uint16_t kCrtcBase = 0x63;      // word: 3D4h colour, 3B4h mono
constexpr uint16_t kModeControl = 0x65;   // byte
constexpr uint16_t kTickCount = 0x6C;     // dword
constexpr uint16_t kMidnightFlag = 0x70;  // byte
constexpr uint16_t kKbdBufStart = 0x80;   // word
constexpr uint16_t kKbdBufEnd = 0x82;     // word
constexpr uint16_t kRows = 0x84;          // byte: rows on screen minus one
constexpr uint16_t kCharHeight = 0x85;    // word: scan lines per character
constexpr uint16_t kEgaInfo = 0x87;       // byte
constexpr uint16_t kEgaSwitches = 0x88;   // byte

}  // namespace pc::bda

namespace pc::rom {
constexpr uint16_t kSeg = 0xF000;
constexpr uint16_t kModelByte = 0xFFFE;    // FCh AT, F8h PS/2 model 80 and the like
constexpr uint16_t kConfigTable = 0xE6F5;  // INT 15h C0h system configuration table
}  // namespace pc::rom
