// @MACRO@ fields in door texts, filled from the caller's and the board's records.
#pragma once
#include <cstdint>

#include "rt/counted_string.h"

namespace velkan {

constexpr int macroTokenCount = 36;
// The token names in the order they are compared, each with its closing "@".
extern const char* const macroTokenNames[macroTokenCount];

// Expands the text in place; true when it grew past 255 and was cut. @CLS@ clears the
// screen at once, through the output pipeline, or, given clearLater, sets it instead.
bool ExpandMacros(rt::CountedString& text, bool* clearLater = nullptr);
// The length of the @MACRO@ token at p (left characters from its "@" on), 0 if none.
int MacroTokenLength(const uint8_t* p, int left);

// "@TOTALSCALLS@" and "@TODAYCALLS@" when BBS.DAT cannot be opened: nothing.
// "@RATIOTYPE@" for a ratio type outside 0..3.
constexpr const char* unknownRatioTypeText = "unknown";

}  // namespace velkan
