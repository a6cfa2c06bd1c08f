// The local screen: the kit's own ANSI interpreter, which shows the caller's stream on
// the PC's text window as the caller's terminal would, and small local-screen helpers.
#pragma once
#include <cstdint>

#include "rt/counted_string.h"

namespace velkan {

enum AnsiParserState : uint8_t {
  ansiText = 0,
  ansiEscape = 1,     // an ESC was seen
  ansiCsi = 2,        // ESC "[" was seen
  ansiSeparator = 3,  // the last character was ";"
  ansiDigits = 4,     // the last character was a digit
};

constexpr int AnsiRawMax = 10;
constexpr int AnsiParamMax = 5;
constexpr int AnsiParamDigitsMax = 5;

struct AnsiConsole {
  uint8_t state = ansiText;
  // What followed the ESC of the sequence being read (the ESC itself is not kept).
  uint8_t rawLength = 0;
  uint8_t raw[AnsiRawMax] = {};
  uint8_t paramCount = 1;
  uint8_t paramLength[AnsiParamMax] = {};
  uint8_t paramText[AnsiParamMax][AnsiParamDigitsMax] = {};
  uint16_t paramValue[AnsiParamMax] = {};
  bool paramDefaulted[AnsiParamMax] = {};
  bool bold = false;
  bool blink = false;
  bool reverse = false;
  uint8_t savedColumn = 1;
  uint8_t savedRow = 1;
  // The clear commands work on this size, whatever the window is.
  uint8_t screenColumns = 80;
  uint8_t screenRows = 25;
  // The remembered cursor shape letter.
  char cursorShape = 'U';
};

extern AnsiConsole ansiConsole;

void AnsiConsoleWrite(const rt::CountedString& text);
void AnsiConsolePutChar(uint8_t ch);
void ResetAnsiParser();

void LocalBeep();
// "B" block, "U" underline, "H" half block, "N" hidden; any case; others do nothing.
void SetCursorShape(char letter);
void HideCursor();
void RestoreCursorShape();
// Absolute screen position, 1-based, page 0, outside the text window if need be.
void BiosGotoXY(uint8_t column, uint8_t row);
bool ShiftKeyDown();

// Start-up: the interpreter in its starting state.
void InitLocalScreen();

}  // namespace velkan
