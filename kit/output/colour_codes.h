// Pipe codes ("|" and two decimal digits) and @X codes ("@X" and two hex digits,
// background then foreground) turned into ANSI SGR sequences.
#pragma once
#include <array>
#include <cstdint>

#include "rt/counted_string.h"

namespace velkan {

// Entry n is the ANSI colour digit of PC colour n.
extern const char ansiColourDigits[9];  // "04261537"

struct AtXColourRow {
  char key[3];                    // two characters, zero-terminated
  uint8_t bbsColour;              // 1..4: the replacement is that BBS colour string; 0: none
  rt::CountedString replacement;  // used when bbsColour is 0
};
constexpr int AtXColourRows = 149;
extern const std::array<AtXColourRow, AtXColourRows> AtXColourTable;

// The replacement of an @X key as written, or false when no row has that key.
bool LookUpAtXColour(const char key[2], rt::CountedString& replacement);

// The board's four colour sequences (string[10] each), used as they stand: the fields
// bbsColour1..4 of the loaded configuration, or the defaults start-up puts there.
rt::CountedString BbsColourString(int n);  // n = 1..4; others give an empty text
void SetBbsColourString(int n, const rt::CountedString& s);
void SetBbsColourStrings(const rt::CountedString& c1, const rt::CountedString& c2,
                         const rt::CountedString& c3, const rt::CountedString& c4);
// The defaults of a run without a configuration.
void ResetBbsColourStrings();

// Each pass cuts a text that grows past 255 between characters, never inside a sequence,
// and says so (true).
bool TranslatePipeCodes(rt::CountedString& text);
bool TranslateAtXCodes(rt::CountedString& text);
// The length of the pipe or @X code at p (left characters from the marker on), 0 if none.
int PipeCodeLength(const uint8_t* p, int left);
int AtXCodeLength(const uint8_t* p, int left);
// ESC "[" with "0;" or "5;" (blinking, 128..143), "1;" for bright colours, "3" digit;
// the closing "m" is the caller's.
rt::CountedString AnsiForegroundCode(uint8_t colour);
// ESC "[4" digit, without the closing "m".
rt::CountedString AnsiBackgroundCode(uint8_t colour);

}  // namespace velkan
