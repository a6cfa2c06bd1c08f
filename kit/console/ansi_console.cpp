/*
 * Interprets a byte stream with ANSI escape sequences and plays it out on the text window.
 * AnsiConsoleWrite sends plain runs straight to the console and passes the rest singly to
 * AnsiConsolePutChar, a state machine that gathers parameters until a final character makes
 * Execute act on them. The parser's state stays in ansiConsole between calls, so a sequence may be
 * split over several writes; the colours in force are kept in rt::TextAttr.
 */
#include "kit/console/ansi_console.h"

#include "pc/bios_data.h"
#include "pc/cpu.h"
#include "pc/memory.h"
#include "rt/crt.h"

namespace velkan {

AnsiConsole ansiConsole;

namespace {

constexpr uint8_t kEsc = 0x1B;
constexpr uint8_t kLf = 0x0A;
constexpr uint8_t kFf = 0x0C;
constexpr uint8_t kBel = 0x07;

// ANSI colour order (black, red, green, yellow, blue, magenta, cyan, white) to PC colours.
constexpr uint8_t kPcColour[8] = {0, 4, 2, 6, 1, 5, 3, 7};

AnsiConsole& con = ansiConsole;

int WindowRows() {
  return (rt::WindMax >> 8) - (rt::WindMin >> 8) + 1;
}

void WriteRawLiterally() {
  for (int i = 0; i < con.rawLength; ++i) rt::CrtWriteChar(con.raw[i]);
}

// Shows a broken sequence as text, without its ESC. The write must come first, since the reset
// empties raw.
void Abandon() {
  WriteRawLiterally();
  ResetAnsiParser();
}

// Columns or rows under 1 count as 1; the console ignores places outside its window,
// and so do we for numbers no window can reach.
void MoveTo(int column, int row) {
  if (column < 1) column = 1;
  if (row < 1) row = 1;
  if (column > 255 || row > 255) return;
  rt::GotoXY(uint8_t(column), uint8_t(row));
}

void ClearSpan(int from, int to) {
  MoveTo(from, rt::WhereY());
  // Spaces written up to the last column would wrap the cursor and could scroll the window from
  // its bottom row, so a span reaching the edge is cleared with ClrEol.
  if (to == con.screenColumns) {
    rt::ClrEol();
  } else {
    for (int x = from; x <= to; ++x) rt::CrtWriteChar(' ');
  }
}

void ClearRegion(int x1, int y1, int x2, int y2) {
  uint8_t column = rt::WhereX();
  uint8_t row = rt::WhereY();
  int lastRow = WindowRows();
  // A region running past the window covers its last row in full: with 24 rows, an end at column
  // 10 of row 25 becomes column 80 of row 24.
  if (y2 > lastRow) {
    y2 = lastRow;
    x2 = con.screenColumns;
  }
  if (y1 <= lastRow) {
    MoveTo(x1, y1);
    if (y1 == y2) {
      ClearSpan(x1, x2);
    } else {
      ClearSpan(x1, con.screenColumns);
      for (int y = y1 + 1; y < y2; ++y) {
        MoveTo(1, y);
        ClearSpan(1, con.screenColumns);
      }
      MoveTo(1, y2);
      ClearSpan(1, x2);
    }
  }
  rt::GotoXY(column, row);
}

uint8_t SwapNibbles(uint8_t a) {
  return uint8_t((a << 4) | (a >> 4));
}

// TextAttr holds the colours as shown, so under reverse they are swapped back before the change
// and swapped again after it. With 0x70 shown, code 31 works on 0x07, makes 0x04 and stores 0x40.
void SelectRendition(uint16_t v) {
  uint8_t attr = rt::TextAttr;
  if (con.reverse) attr = SwapNibbles(attr);
  uint8_t fg = attr & 0x0F;
  uint8_t bg = attr & 0xF0;
  if (v == 0) {
    attr = 0x07;
    con.bold = con.blink = con.reverse = false;
  } else if (v == 1 || v == 4) {
    con.bold = true;
  } else if (v == 5 || v == 6) {
    con.blink = true;
  } else if (v == 7) {
    con.reverse = true;
  } else if (v == 8) {
    attr = 0x00;
  } else if (v == 27) {
    // The attribute was swapped back above; with the flag off it simply stays that way.
    con.reverse = false;
  } else if (v >= 30 && v <= 37) {
    // Replacing a colour drops its intensity or blink bit, which the flags put back below.
    attr = uint8_t(bg | kPcColour[v - 30]);
  } else if (v >= 40 && v <= 47) {
    attr = uint8_t(fg | (kPcColour[v - 40] << 4));
  }
  if (con.reverse) attr = SwapNibbles(attr);
  if (con.bold) attr |= 0x08;
  if (con.blink) attr |= 0x80;
  rt::TextAttr = attr;
}

void Execute(uint8_t c) {
  // An empty parameter counts as 1, and is marked so that J and K can tell it from a typed 1.
  for (int i = 0; i < AnsiParamMax; ++i) {
    if (con.paramLength[i] == 0) {
      con.paramValue[i] = 1;
      con.paramDefaulted[i] = true;
      continue;
    }
    uint32_t v = 0;
    for (int k = 0; k < con.paramLength[i]; ++k) v = v * 10 + (con.paramText[i][k] - '0');
    con.paramValue[i] = uint16_t(v > 0xFFFF ? 0xFFFF : v);
  }
  uint16_t& p1 = con.paramValue[0];
  uint16_t p2 = con.paramValue[1];
  // A bare J or K clears the whole screen or line; an explicit 0 clears from the cursor on.
  if (con.paramDefaulted[0] && (c == 'J' || c == 'K')) p1 = 2;
  if (p1 == 0 && c >= 'A' && c <= 'D') p1 = 1;
  // Only the commands that work from the cursor ask the BIOS where it is.
  int x = 0, y = 0;
  bool fromCursor = (c >= 'A' && c <= 'D') || c == 's' || (c == 'J' && p1 <= 1) ||
                    (c == 'K' && (p1 == 1 || p1 == 2));
  if (fromCursor) {
    x = rt::WhereX();
    y = rt::WhereY();
  }
  switch (c) {
    case 'H':
    case 'f':
      MoveTo(p2, p1);
      break;
    case 'A':
      MoveTo(x, y - p1);
      break;
    case 'B':
      MoveTo(x, y + p1);
      break;
    case 'C':
      MoveTo(x + p1, y);
      break;
    case 'D':
      MoveTo(x - p1, y);
      break;
    case 'J':
      if (p1 == 0)
        ClearRegion(x, y, con.screenColumns, con.screenRows);
      else if (p1 == 1)
        ClearRegion(1, 1, x, y);
      else if (p1 == 2)
        rt::ClrScr();
      break;
    case 'K':
      if (p1 == 0)
        rt::ClrEol();
      else if (p1 == 1)
        ClearRegion(1, y, x, y);
      else if (p1 == 2)
        ClearRegion(1, y, con.screenColumns, y);
      break;
    case 'm':
      for (int i = 0; i < con.paramCount; ++i) SelectRendition(con.paramValue[i]);
      break;
    case 's':
      con.savedColumn = uint8_t(x);
      con.savedRow = uint8_t(y);
      break;
    case 'u':
      rt::GotoXY(con.savedColumn, con.savedRow);
      break;
    case 'h':
    case 'l':
      break;
    default:
      // An unknown command is shown as text without its ESC, so ESC [5x leaves "[5x" on screen; at
      // most the first 10 characters were kept.
      for (int i = 0; i < con.rawLength; ++i) {
        uint8_t ch = con.raw[i];
        if (ch == kFf)
          rt::ClrScr();
        else if (ch == kBel)
          LocalBeep();
        else
          rt::CrtWriteChar(ch);
      }
      break;
  }
}

// What PutText hands to the console unchanged. A line feed is among them when the
// attribute's background is black already, which is all PutText does for it.
bool IsPlainText(uint8_t ch, bool lineFeedPlain) {
  return ch != kEsc && ch != kFf && ch != kBel && (ch != kLf || lineFeedPlain);
}

void PutText(uint8_t ch) {
  if (ch == kEsc) {
    con.state = ansiEscape;
  } else if (ch == kLf) {
    // The row a line feed scrolls in takes the attribute's background: keep it black.
    uint8_t attr = rt::TextAttr;
    rt::TextAttr = attr & 0x0F;
    rt::CrtWriteChar(kLf);
    rt::TextAttr = attr;
  } else if (ch == kFf) {
    rt::ClrScr();
  } else if (ch == kBel) {
    LocalBeep();
  } else {
    rt::CrtWriteChar(ch);
  }
  // Drops the character AnsiConsolePutChar has just stored, so raw starts empty after an ESC.
  con.rawLength = 0;
}

}  // namespace

// Clears the sequence being read but not bold, blink, reverse or the saved cursor, which outlast
// it. The count starts at 1 because the first parameter is open before any digit comes.
void ResetAnsiParser() {
  con.rawLength = 0;
  con.paramCount = 1;
  for (int i = 0; i < AnsiParamMax; ++i) {
    con.paramLength[i] = 0;
    con.paramDefaulted[i] = false;
  }
  con.state = ansiText;
}

void AnsiConsolePutChar(uint8_t ch) {
  if (con.rawLength < AnsiRawMax) con.raw[con.rawLength++] = ch;
  switch (con.state) {
    case ansiText:
      PutText(ch);
      return;
    case ansiEscape:
      if (ch == '[')
        con.state = ansiCsi;
      else
        Abandon();
      return;
    default:
      break;
  }
  if (ch >= '0' && ch <= '9') {
    int n = con.paramCount - 1;
    if (con.paramLength[n] < AnsiParamDigitsMax) con.paramText[n][con.paramLength[n]++] = ch;
    con.state = ansiDigits;
  } else if (ch == '=' || ch == '?') {
  } else if (ch == ';') {
    // Two separators in a row break the sequence off, while a leading one is accepted: ESC [;5H
    // goes to row 1, column 5.
    if (con.state == ansiSeparator) {
      Abandon();
      return;
    }
    con.state = ansiSeparator;
    // Abandon sets the count back to 1, so a sixth parameter never indexes past the arrays.
    if (++con.paramCount > AnsiParamMax) Abandon();
  } else {
    Execute(ch);
    ResetAnsiParser();
  }
}

void AnsiConsoleWrite(const rt::CountedString& text) {
  int i = 0;
  while (i < text.len) {
    if (con.state == ansiText) {
      // Plain text goes to the console as one run: one cursor read and one cursor set
      // for all of it instead of for each character.
      bool lineFeedPlain = (rt::TextAttr & 0xF0) == 0;
      // lineFeedPlain holds for this run only: a sequence after it may change the background.
      int end = i;
      while (end < text.len && IsPlainText(text[end], lineFeedPlain)) ++end;
      if (end > i) {
        rt::CrtWriteRun(text.data + i, end - i);
        i = end;
        continue;
      }
    }
    AnsiConsolePutChar(text[i++]);
  }
}

void LocalBeep() {
  rt::Sound(400);
  rt::Delay(150);
  rt::Sound(300);
  rt::Delay(100);
  rt::NoSound();
  // The host's terminal has no speaker of its own: a BEL through the BIOS teletype
  // rings its bell.
  pc::Registers r;
  r.ax = 0x0E07;
  pc::Intr(0x10, r);
}

void SetCursorShape(char letter) {
  uint8_t start = 0, end = 0;
  char up = (letter >= 'a' && letter <= 'z') ? char(letter - 'a' + 'A') : letter;
  switch (up) {
    case 'B':
      start = 0;
      end = 7;
      break;
    case 'U':
      start = 6;
      end = 7;
      break;
    case 'H':
      start = 4;
      end = 7;
      break;
    case 'N':
      // Bit 5 of the start line turns the cursor off.
      start = 0x20;
      end = 0;
      break;
    default:
      return;
  }
  pc::Registers r;
  r.ah = 0x01;
  r.ch = start;
  r.cl = end;
  pc::Intr(0x10, r);
  // Hiding is not remembered, so RestoreCursorShape brings back the last visible shape set here.
  if (up != 'N') con.cursorShape = up;
}

void HideCursor() {
  SetCursorShape('N');
}
void RestoreCursorShape() {
  SetCursorShape(con.cursorShape);
}

void BiosGotoXY(uint8_t column, uint8_t row) {
  pc::Registers r;
  r.ah = 0x02;
  r.bh = 0;
  r.dh = uint8_t(row - 1);
  r.dl = uint8_t(column - 1);
  pc::Intr(0x10, r);
}

bool ShiftKeyDown() {
  // Bits 0 and 1 are the right and left Shift keys.
  return (pc::PeekB(pc::bda::kSeg, pc::bda::kShiftFlags) & 0x03) != 0;
}

void InitLocalScreen() {
  con = AnsiConsole{};
  ResetAnsiParser();
}

}  // namespace velkan
