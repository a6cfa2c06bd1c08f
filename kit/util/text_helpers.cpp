/*
 * Turns numbers, clock readings and plain strings into the fixed text forms that the kit shows.
 * NumberText does the decimal conversion, also for the hours and years in TimeTextAt and
 * DateTextOn. TimeText and DateText only read the clock and pass the values on, so the formatting
 * itself depends on nothing but its arguments. Positions given to rt::Copy count from 1, while
 * indexing with brackets counts from 0.
 */
#include "kit/util/text_helpers.h"

#include "pc/cpu.h"
#include "rt/dos_unit.h"

namespace velkan {

const rt::CountedString dayNames[7] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                       "Thursday", "Friday", "Saturday"};
const rt::CountedString monthNames[13] = {"",        "January",  "February", "March",  "April",
                                          "May",     "June",     "July",     "August", "September",
                                          "October", "November", "December"};

namespace {

uint8_t UpCase(uint8_t c) {
  return (c >= 'a' && c <= 'z') ? uint8_t(c - 'a' + 'A') : c;
}

// Keeps the last two digits: 5 gives "05" and 123 gives "23".
rt::CountedString TwoDigits(unsigned n) {
  rt::CountedString s;
  s.Append(uint8_t('0' + n / 10 % 10));
  s.Append(uint8_t('0' + n % 10));
  return s;
}

rt::CountedString Decimal(unsigned n) {
  return NumberText(int32_t(n), 0);
}

}  // namespace

rt::CountedString NumberText(int32_t value, uint8_t width) {
  // The longest value, -2147483648, needs 11 characters.
  char digits[12];
  int n = 0;
  // Work in 64 bits so that the most negative value has a magnitude.
  int64_t v = value;
  bool negative = v < 0;
  if (negative) v = -v;
  do {
    // The digits come out last first, so the sign is added at the end and the loop below copies
    // everything backwards. A value of -5 with width 4 gives two blanks and "-5".
    digits[n++] = char('0' + v % 10);
    v /= 10;
  } while (v != 0);
  if (negative) digits[n++] = '-';
  rt::CountedString s;
  for (int pad = width - n; pad > 0; --pad) s.Append(uint8_t(' '));
  while (n > 0) s.Append(uint8_t(digits[--n]));
  return s;
}

// Blanks are accepted in front but not behind: " -12" gives -12 and "12 " gives 0. A result of 0
// does not tell a real zero from bad text.
int16_t TextToNumber(const rt::CountedString& text) {
  int i = 0;
  while (i < text.len && text[i] == ' ') ++i;
  bool negative = false;
  if (i < text.len && (text[i] == '-' || text[i] == '+')) {
    negative = text[i] == '-';
    ++i;
  }
  if (i >= text.len) return 0;
  int32_t v = 0;
  for (; i < text.len; ++i) {
    uint8_t c = text[i];
    if (c < '0' || c > '9') return 0;
    v = v * 10 + (c - '0');
    // 32768 must pass here because "-32768" is valid; the check after the sign rejects it when
    // positive. Stopping at this point also keeps a long row of digits from overflowing v.
    if (v > 32768) return 0;
  }
  if (negative) v = -v;
  if (v > 32767 || v < -32768) return 0;
  return int16_t(v);
}

rt::CountedString PadText(const rt::CountedString& text, uint8_t width, uint8_t fill) {
  rt::CountedString s = rt::Copy(text, 1, width);
  while (s.len < width) s.Append(fill);
  return s;
}

rt::CountedString CentreText(const rt::CountedString& text, uint8_t width, uint8_t fill) {
  int length = text.len;
  // The cut takes the odd character from the right: "ABCDEFG" at width 4 starts at position 2 and
  // gives "BCDE".
  if (length > width) return rt::Copy(text, (length - width) / 2 + 1, width);
  rt::CountedString s = rt::CharString(fill, width);
  // For "ABCD" at width 7 the text starts at offset 1, leaving one fill character before it and
  // two after.
  std::memcpy(s.data + (width - length) / 2, text.data, size_t(length));
  return s;
}

rt::CountedString UpperText(const rt::CountedString& text) {
  rt::CountedString s = text;
  for (int i = 0; i < s.len; ++i) s[i] = UpCase(s[i]);
  return s;
}

rt::CountedString TimeTextAt(char form, uint8_t hour, uint8_t minute, uint8_t second) {
  rt::CountedString rest = rt::CountedString(":") + TwoDigits(minute) + ":" + TwoDigits(second);
  if (UpCase(uint8_t(form)) != 'U') return Decimal(hour) + rest;
  // Afternoon hours are padded to two places, so 13:05:09 becomes " 1:05:09 p.m.".
  if (hour > 12) return NumberText(hour - 12, 2) + rest + " p.m.";
  if (hour == 12) return rt::CountedString("12") + rest + " p.m.";
  return Decimal(hour) + rest + " a.m.";
}

rt::CountedString DateTextOn(char form, uint16_t year, uint8_t month, uint8_t day,
                             uint8_t weekday) {
  // The remainder and the month check keep both table indexes in range; a month above 12 gets the
  // empty name.
  const rt::CountedString& dayName = dayNames[weekday % 7];
  const rt::CountedString& monthName = monthNames[month <= 12 ? month : 0];
  rt::CountedString fullYear = Decimal(year);
  // Drops the first two digits, so 1995 becomes "95".
  rt::CountedString shortYear = rt::Copy(fullYear, 3, 255);
  switch (UpCase(uint8_t(form))) {
    case 'L':
      return dayName + " " + monthName + " " + Decimal(day) + ", " + fullYear;
    case 'M':
      return rt::Copy(dayName, 1, 3) + " " + fullYear + "-" + TwoDigits(month) + "-" +
             TwoDigits(day);
    case 'U':
      return TwoDigits(month) + "/" + TwoDigits(day) + "/" + shortYear;
    default:
      return shortYear + "-" + TwoDigits(month) + "-" + TwoDigits(day);
  }
}

// All parts come from one clock reading. DateText makes a reading of its own, so a pair of calls
// around midnight can belong to different days.
rt::CountedString TimeText(char form) {
  uint16_t hour, minute, second, hundredths;
  rt::GetTime(hour, minute, second, hundredths);
  return TimeTextAt(form, uint8_t(hour), uint8_t(minute), uint8_t(second));
}

rt::CountedString DateText(char form) {
  uint16_t year, month, day, weekday;
  rt::GetDate(year, month, day, weekday);
  return DateTextOn(form, year, uint8_t(month), uint8_t(day), uint8_t(weekday));
}

}  // namespace velkan
