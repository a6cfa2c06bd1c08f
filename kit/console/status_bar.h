// The sysop's two-line status bar. For now only its state and a page selection that
// draws nothing.
#pragma once
#include <cstdint>

namespace velkan {

struct StatusBar {
  bool barShown = false;
  uint8_t currentPage = 0;
  uint8_t barTextColour = 0;       // black
  uint8_t barHighlightColour = 4;  // red
  uint8_t barBackground = 15;      // the console uses the low three bits: light grey
  bool barHighlightOn = false;
  bool manyLinesMode = false;
};

extern StatusBar statusBar;

// Pages 1..9 draw the bar, 10 removes it, anything else does nothing.
void ShowStatusPage(uint8_t page);

}  // namespace velkan
