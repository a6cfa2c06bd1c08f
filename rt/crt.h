// The console unit: a text window on the PC's screen with an attribute and a cursor,
// written straight into video memory or through the video BIOS, with sound, delays
// and keyboard reads.
#pragma once
#include <cstdint>

#include "rt/counted_string.h"
#include "rt/files.h"

namespace rt {

// Text modes.
constexpr uint16_t BW80 = 2;
constexpr uint16_t CO80 = 3;
constexpr uint16_t Mono = 7;
constexpr uint16_t Font8x8 = 0x100;  // added to CO80/BW80: 43 (EGA) or 50 (VGA) lines

extern uint8_t TextAttr;
extern bool DirectVideo;  // on: video memory; off: INT 10h teletype (the -D switch)
extern uint16_t LastMode;
// Window corners, 0-based: low byte column, high byte row.
extern uint16_t WindMin;
extern uint16_t WindMax;

// Starts the unit: reads the BIOS video state, sets the full-screen window, and points
// Output at the console.
void InitCrt();
void AssignCrt(TextRec& t);

void Window(uint8_t x1, uint8_t y1, uint8_t x2, uint8_t y2);  // 1-based, screen cells
void ClrScr();
void ClrEol();
void GotoXY(uint8_t x, uint8_t y);  // window-relative, 1-based; outside: ignored
uint8_t WhereX();
uint8_t WhereY();
void TextMode(uint16_t mode);
void TextColor(uint8_t c);
void TextBackground(uint8_t c);
void NormVideo();

// One character at the cursor: CR, LF (next row, same column), BS (left, no erase),
// BEL (beep) are controls; everything else is a CP437 glyph. Wraps and scrolls in the
// window.
void CrtWriteChar(uint8_t c);
// A run of characters, handled as CrtWriteChar handles each one, with the cursor read
// once before and set once after.
void CrtWriteRun(const uint8_t* text, int count);
void CrtWrite(const CountedString& s);

void Sound(uint16_t hz);
void NoSound();
void Delay(uint16_t ms);

bool KeyPressed();
// The next key: an extended key gives 0 first, then its scan code on the next call.
uint8_t ReadKey();

}  // namespace rt
