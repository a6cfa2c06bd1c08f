/*
 * Checks the text formatters by their exact output: numbers, padding, centring, upper case, times
 * and dates. The table-driven tests hand the fields straight to TimeTextAt and DateTextOn, while
 * the fixture at the end stops the clock at a chosen moment and expects TimeText and DateText to
 * give the same forms from it. Counted strings are turned into std::string before comparing, so
 * length and content are checked together.
 */
#include "kit/util/text_helpers.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/dos_folder.h"

namespace velkan {
namespace {

std::string S(const rt::CountedString& s) {
  return s.Std();
}

// The width is a minimum, not a limit: 12345 in width 3 keeps all five digits. The sign counts
// towards it, so -7 in width 4 gets two blanks.
TEST(NumberText, RightAlignsAndNeverCuts) {
  struct Case {
    int32_t value;
    uint8_t width;
    const char* text;
  } cases[] = {
      {5, 3, "  5"},
      {12345, 3, "12345"},
      {-7, 0, "-7"},
      {0, 0, "0"},
      {-7, 4, "  -7"},
      {2147483647, 0, "2147483647"},
      {INT32_MIN, 0, "-2147483648"},
  };
  for (const Case& c : cases) EXPECT_EQ(S(NumberText(c.value, c.width)), c.text) << c.value;
  EXPECT_EQ(NumberText(1, 255).Length(), 255);
}

// Text that is not wholly a number within int16_t gives 0, so a caller cannot tell it from a real
// "0". 32768, one past the top, gives 0 and does not wrap to -32768.
TEST(TextToNumber, BadTextGivesZero) {
  struct Case {
    const char* text;
    int16_t value;
  } cases[] = {
      {"123", 123}, {"-45", -45},     {"0", 0},           {"", 0},      {"12a", 0},      {"abc", 0},
      {"-", 0},     {"32767", 32767}, {"-32768", -32768}, {"32768", 0}, {"99999999", 0}, {"1 2", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(TextToNumber(c.text), c.value) << c.text;
}

TEST(PadText, ExactWidth) {
  EXPECT_EQ(S(PadText("abc", 5, '.')), "abc..");
  EXPECT_EQ(S(PadText("abcdef", 4, '.')), "abcd");
  EXPECT_EQ(S(PadText("", 3, '-')), "---");
  EXPECT_EQ(S(PadText("abc", 0, '.')), "");
}

TEST(CentreText, MarginsAndMiddle) {
  // When the margins cannot be equal the right one is larger: 7 - 2 leaves 5, two before and three
  // after.
  EXPECT_EQ(S(CentreText("ab", 7, '*')), "**ab***");
  // Text that is too long loses both ends: 8 - 4 = 4, two characters from each side.
  EXPECT_EQ(S(CentreText("abcdefgh", 4, '*')), "cdef");
  EXPECT_EQ(S(CentreText("abc", 3, '*')), "abc");
  EXPECT_EQ(S(CentreText("", 2, '*')), "**");
  std::string text(59, 'x');
  EXPECT_EQ(S(CentreText(rt::CountedString(text), 84, ' ')),
            std::string(12, ' ') + text + std::string(13, ' '));
}

TEST(UpperText, OnlyLettersAtoZ) {
  EXPECT_EQ(S(UpperText("abc XYZ 09 {}\x81")), "ABC XYZ 09 {}\x81");
  EXPECT_EQ(S(UpperText("")), "");
}

// In the 12-hour forms 13 becomes 1 with a blank before it, while the morning hours stand unpadded
// and midnight shows as 0, not 12. An unknown form letter gives the 24-hour text.
TEST(TimeText, Forms) {
  struct Case {
    char form;
    uint8_t h, m, s;
    const char* text;
  } cases[] = {
      {'U', 0, 5, 7, "0:05:07 a.m."},    {'U', 13, 5, 7, " 1:05:07 p.m."},
      {'U', 12, 0, 0, "12:00:00 p.m."},  {'u', 9, 5, 7, "9:05:07 a.m."},
      {'U', 23, 59, 1, "11:59:01 p.m."}, {'U', 11, 59, 59, "11:59:59 a.m."},
      {'E', 9, 5, 7, "9:05:07"},         {'E', 23, 59, 1, "23:59:01"},
      {'x', 0, 0, 0, "0:00:00"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(S(TimeTextAt(c.form, c.h, c.m, c.s)), c.text) << c.form << int(c.h);
}

TEST(DateText, Forms) {
  // Sunday 5 March 2000.
  struct Case {
    char form;
    const char* text;
  } cases[] = {
      {'L', "Sunday March 5, 2000"},
      {'l', "Sunday March 5, 2000"},
      {'M', "Sun 2000-03-05"},
      {'m', "Sun 2000-03-05"},
      {'U', "03/05/00"},
      {'E', "00-03-05"},
      {'z', "00-03-05"},
  };
  // The last argument is the weekday, counted from 0 for Sunday.
  for (const Case& c : cases) EXPECT_EQ(S(DateTextOn(c.form, 2000, 3, 5, 0)), c.text) << c.form;
  EXPECT_EQ(S(DateTextOn('L', 1995, 1, 2, 1)), "Monday January 2, 1995");
  EXPECT_EQ(S(DateTextOn('M', 1995, 12, 31, 0)), "Sun 1995-12-31");
  EXPECT_EQ(S(DateTextOn('L', 1999, 9, 15, 3)), "Wednesday September 15, 1999");
}

TEST(NameTables, DaysAndMonths) {
  EXPECT_EQ(S(dayNames[0]), "Sunday");
  EXPECT_EQ(S(dayNames[6]), "Saturday");
  // Months are indexed from 1 as in a date, days from 0.
  EXPECT_EQ(S(monthNames[1]), "January");
  EXPECT_EQ(S(monthNames[12]), "December");
  for (const auto& n : dayNames) EXPECT_LE(n.Length(), 9);
  for (const auto& n : monthNames) EXPECT_LE(n.Length(), 9);
}

// The clock read through DOS, on a stopped test clock.
class ClockTextTest : public DosFolderTest {
 protected:
  // The weekday field is not set here, yet the tests expect the right day name, so it has to
  // follow from the date.
  void At(uint16_t year, uint8_t month, uint8_t day, uint8_t hour, uint8_t minute, uint8_t second) {
    pc::DateTime t;
    t.year = year;
    t.month = month;
    t.day = day;
    t.hour = hour;
    t.minute = minute;
    t.second = second;
    pc::StartClockAt(t, 0);
  }
};

TEST_F(ClockTextTest, TimeAndDateFromTheClock) {
  At(2000, 3, 5, 13, 5, 7);
  EXPECT_EQ(S(TimeText('U')), " 1:05:07 p.m.");
  EXPECT_EQ(S(TimeText('E')), "13:05:07");
  EXPECT_EQ(S(DateText('L')), "Sunday March 5, 2000");
  EXPECT_EQ(S(DateText('M')), "Sun 2000-03-05");
  EXPECT_EQ(S(DateText('U')), "03/05/00");
  EXPECT_EQ(S(DateText('x')), "00-03-05");
  At(1995, 1, 2, 0, 5, 7);
  EXPECT_EQ(S(TimeText('u')), "0:05:07 a.m.");
  EXPECT_EQ(S(DateText('l')), "Monday January 2, 1995");
}

}  // namespace
}  // namespace velkan
