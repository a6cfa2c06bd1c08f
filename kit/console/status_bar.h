// The sysop's two-line status bar at the top of the local screen: the caller's data and
// reminders of the hot keys, in nine pages. While it is shown the console's window
// starts at row 3, so the door's output scrolls beneath it.
#pragma once
#include <cstdint>

#include "rt/counted_string.h"

namespace velkan {

struct StatusBar {
  bool barShown = false;
  uint8_t currentPage = 0;
  uint8_t barTextColour = 0;       // black
  uint8_t barHighlightColour = 4;  // red
  uint8_t barBackground = 15;      // the console uses the low three bits: light grey
  bool barHighlightOn = false;
  // Where the door's output was (window-relative) and its colour, while the bar draws.
  uint8_t savedColumn = 1;
  uint8_t savedRow = 1;
  uint8_t savedAttr = 0x07;
  bool manyLinesMode = false;
};

extern StatusBar statusBar;

constexpr uint8_t barColumns = 80;
// The marks in the "[ ]" boxes: VIP and chat request on page 1, kill on page 2.
constexpr uint8_t barMark = 0x04;
constexpr uint8_t vipMarkColour = 0x8A;   // blinking light green
constexpr uint8_t flagMarkColour = 0x8C;  // blinking light red
constexpr uint8_t page1MarkColumn = 78;
constexpr uint8_t killMarkColumn = 62;
// Page 2's values that the hot keys change, at this column of rows 1 and 2.
constexpr uint8_t page2ValueColumn = 7;

// Pages 1..9 draw the bar, 10 removes it, anything else does nothing.
void ShowStatusPage(uint8_t page);
// Draws both bar lines; the first time, the window gives rows 1 and 2 to the bar.
void DrawStatusBar(const rt::CountedString& line1, const rt::CountedString& line2);
// One bar line at the cursor: each "^" toggles the highlight and is not shown; the
// rest of the row is cleared. Nothing goes past column 80.
void WriteBarLine(const rt::CountedString& text);
// A short text at an absolute place of the bar, leaving the door's cursor and colour
// alone. Rows other than 1 and 2, columns outside 1..80: nothing.
void DrawBarText(uint8_t colour, uint8_t background, uint8_t column, uint8_t row,
                 const rt::CountedString& text);
void HideStatusBar();
// Between 25 lines and 43/50 lines (EGA/VGA), the bar drawn again when shown.
void ToggleScreenLines();

// The page texts, for drawing and for tests.
rt::CountedString StatusPageLine(uint8_t page, uint8_t line);
// The about line of page 9.
extern const char* const aboutLine;

}  // namespace velkan
