// Numbers as text, padding and centring, upper case, and the clock's time and date in
// the few fixed forms the kit shows.
#pragma once
#include <cstdint>

#include "rt/counted_string.h"

namespace velkan {

// Index 0 is Sunday.
extern const rt::CountedString dayNames[7];
// Index 1 is January; index 0 is empty.
extern const rt::CountedString monthNames[13];

// The value in decimal, blanks on the left up to width; never cut.
rt::CountedString NumberText(int32_t value, uint8_t width);
// The decimal value; anything that is not a 16-bit decimal number gives 0.
int16_t TextToNumber(const rt::CountedString& text);
// Exactly width characters: the text's start, then fill.
rt::CountedString PadText(const rt::CountedString& text, uint8_t width, uint8_t fill);
// Exactly width characters: the text in the middle (the right margin takes the odd
// character), or the middle of a text longer than width.
rt::CountedString CentreText(const rt::CountedString& text, uint8_t width, uint8_t fill);
rt::CountedString UpperText(const rt::CountedString& text);

// "U" (either case): 12-hour with " a.m."/" p.m."; any other letter: 24-hour.
rt::CountedString TimeText(char form);
// "L" long, "M" weekday and ISO date, "U" US date, any other letter yy-mm-dd.
rt::CountedString DateText(char form);

// The same forms for a given time and date, so that callers with a time at hand (and
// tests) need not read the clock.
rt::CountedString TimeTextAt(char form, uint8_t hour, uint8_t minute, uint8_t second);
rt::CountedString DateTextOn(char form, uint16_t year, uint8_t month, uint8_t day, uint8_t weekday);

}  // namespace velkan
