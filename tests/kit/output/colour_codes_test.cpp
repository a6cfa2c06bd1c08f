/*
 * Checks how pipe codes and @X codes in a text become ANSI sequences, first by example and then by
 * holding the @X table against a rule. Pipe and AtX each load a string, run one translation pass
 * over it in place and return what is left. Both passes depend on the global ANSI flag and on the
 * BBS colour strings in the global configuration, so the fixture sets these before each of its
 * tests and restores them afterwards. The code builders are tested without the fixture.
 */
#include "kit/output/colour_codes.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "kit/bbsfiles/bbs_files.h"
#include "kit/session/door_session.h"

namespace velkan {
namespace {

std::string S(const rt::CountedString& s) {
  return s.Std();
}

class ColourCodesTest : public ::testing::Test {
 protected:
  // The configuration is saved before the reset, because the BBS colour strings are stored in it;
  // saving afterwards would put the reset strings back at the end instead of the earlier ones.
  void SetUp() override {
    savedAnsi = session.ansiEnabled;
    savedConfig = bbsConfig;
    session.ansiEnabled = true;
    ResetBbsColourStrings();
  }
  void TearDown() override {
    session.ansiEnabled = savedAnsi;
    bbsConfig = savedConfig;
  }
  bool savedAnsi = false;
  BbsConfigRecord savedConfig;
};

std::string Pipe(const std::string& in) {
  rt::CountedString s(in);
  TranslatePipeCodes(s);
  return S(s);
}

std::string AtX(const std::string& in) {
  rt::CountedString s(in);
  TranslateAtXCodes(s);
  return S(s);
}

struct TextCase {
  const char* in;
  const char* out;
};

// A code needs two digits, so "|7" stays text. 00 to 15 set the foreground, 20 to 35 the same
// colours blinking (28 is colour 8), and 40 to 47 the background. The unassigned numbers tried
// below 60 vanish, while 60 itself stays as text.
TEST_F(ColourCodesTest, PipeCodes) {
  const TextCase cases[] = {
      {"|07Hello", "\033[0;37mHello"},
      {"|7Hello", "|7Hello"},
      {"|60", "|60"},
      {"a|b", "a|b"},
      {"||07", "|\033[0;37m"},
      {"|00", "\033[0;30m"},
      {"|09", "\033[0;1;34m"},
      {"|15", "\033[0;1;37m"},
      {"|20", "\033[5;30m"},
      {"|28", "\033[5;1;30m"},
      {"|35", "\033[5;1;37m"},
      {"|40", "\033[40m"},
      {"|47", "\033[47m"},
      {"|16x|19x|36x|39x|48x|50x|55x|59", "xxxxxxx"},
      {"abc|1", "abc|1"},
      {"abc|", "abc|"},
      {"|15|41", "\033[0;1;37m\033[44m"},
      {"x|4", "x|4"},
      {"", ""},
  };
  for (const TextCase& c : cases) EXPECT_EQ(Pipe(c.in), c.out) << c.in;
}

// The X may be in either case. "@X1f" is removed without giving a colour, because the table's keys
// are upper case, and "@X95" goes the same way for want of a row. "@XA0" and "@Xenon" don't count
// as codes and stay.
TEST_F(ColourCodesTest, AtXCodes) {
  const TextCase cases[] = {
      {"@X1F", "\033[0;1;44m"},
      {"@x1F", "\033[0;1;44m"},
      {"a@X1fb", "ab"},
      {"@XA0", "@XA0"},
      {"@X95", ""},
      {"@X9F", ""},
      {"me@Xenon", "me@Xenon"},
      {"mail@X10abc", "mail\033[0;30;44mabc"},
      {"abc@X0", "abc@X0"},
      {"abc@X", "abc@X"},
      {"abc@", "abc@"},
      {"@@X07", "@\033[0m\033[0;37m"},
      {"@X0F@X1E", "\033[0m\033[1;37m\033[1;33;44m"},
      {"@X4F", "\033[0;1;41m"},
      {"@X88", "\033[1;30m\033[5m"},
      {"@X8C", "\033[0;31m\033[5m"},
      {"@X90", "\033[00m"},
      {"a@Yb", "a@Yb"},
  };
  for (const TextCase& c : cases) EXPECT_EQ(AtX(c.in), c.out) << c.in;
}

// Codes are still recognised with ANSI off, but they give nothing; whatever isn't a valid code
// stays in the text.
TEST_F(ColourCodesTest, WithoutAnsiValidCodesVanish) {
  session.ansiEnabled = false;
  rt::CountedString s("|14Hi @X0FThere");
  TranslatePipeCodes(s);
  TranslateAtXCodes(s);
  EXPECT_EQ(S(s), "Hi There");
  EXPECT_EQ(Pipe("|7 a|b |60"), "|7 a|b |60");
  EXPECT_EQ(AtX("@XA0 @X95"), "@XA0 ");
}

// The passes alone still keep to 255; they cut between sequences (the output pipeline
// sends such a text whole instead).
TEST_F(ColourCodesTest, ExpansionIsCutAt255BetweenSequences) {
  std::string line;
  // The input is 60 codes of 4 characters, 240 in all, so it fits and just the expansion
  // overflows. Each code becomes 11 characters: 23 of them make 253, and the next sequence would
  // pass 255.
  for (int i = 0; i < 60; ++i) line += "@X0F";
  std::string unit = "\033[0m\033[1;37m";
  std::string expected;
  while (expected.size() + unit.size() <= 255) expected += unit;
  EXPECT_EQ(AtX(line), expected);

  std::string pipes;
  for (int i = 0; i < 80; ++i) pipes += "|15";
  std::string bright;  // 28 whole codes of 9 characters fit in 255
  for (int i = 0; i < 28; ++i) bright += "\033[0;1;37m";
  EXPECT_EQ(Pipe(pipes), bright);
}

TEST_F(ColourCodesTest, BbsColoursAsStored) {
  EXPECT_EQ(Pipe("|51"), AtX("@X91"));
  EXPECT_EQ(Pipe("|51"), "\033[0;37m");
  EXPECT_EQ(Pipe("|52"), "\033[0;1;34m");
  EXPECT_EQ(Pipe("|53"), "\033[0;1;37m");
  EXPECT_EQ(Pipe("|54"), "\033[0;34m");
  // New strings take effect at the next translation, for "|54" and "@X94" alike. The fourth one
  // has 13 characters, to show the cut at 10.
  SetBbsColourStrings("\033[0;31m", "b", "c", "0123456789ABC");
  EXPECT_EQ(AtX("@X91@X92@X93"), "\033[0;31mbc");
  EXPECT_EQ(AtX("@X94"), "0123456789") << "a BBS colour string holds 10 characters";
  EXPECT_EQ(Pipe("|54"), AtX("@X94"));
  EXPECT_EQ(FieldText(bbsConfig.bbsColour1).Std(), "\033[0;31m") << "kept in the configuration";
}

// The builders leave off the closing "m". Adding 128 to a colour means blink: 137 is 128 + 9, so
// "5;" comes before bright blue's "1;34".
TEST(AnsiCodeBuilders, Foreground) {
  const std::pair<int, const char*> cases[] = {
      {7, "\033[0;37"}, {9, "\033[0;1;34"},  {128, "\033[5;30"},   {137, "\033[5;1;34"},
      {0, "\033[0;30"}, {15, "\033[0;1;37"}, {143, "\033[5;1;37"},
  };
  for (auto [c, out] : cases) EXPECT_EQ(S(AnsiForegroundCode(uint8_t(c))), out) << c;
  // Colours out of range still give a well-formed sequence.
  for (int c : {16, 100, 127, 144, 255}) {
    std::string s = S(AnsiForegroundCode(uint8_t(c)));
    EXPECT_EQ(s.substr(0, 2), "\033[") << c;
    EXPECT_NE(std::string("01234567").find(s.back()), std::string::npos) << c;
  }
}

TEST(AnsiCodeBuilders, Background) {
  EXPECT_EQ(S(AnsiBackgroundCode(0)), "\033[40");
  EXPECT_EQ(S(AnsiBackgroundCode(1)), "\033[44");
  EXPECT_EQ(S(AnsiBackgroundCode(6)), "\033[43");
}

// The table against its rule, group by group. PC colour n to the ANSI digit.
char Digit(int n) {
  // PC and ANSI numbering swap red and blue: 1 gives '4', 4 gives '1', 3 gives '6'. n must be 0 to
  // 7, so callers strip the bright bit first.
  return "04261537"[n];
}
std::string E(const std::string& body) {
  return "\033[" + body;
}

// y is the background digit and x the foreground. For 1E, x is 14, so Digit(6) gives "1;33" and
// Digit(1) gives "44". Column F names no foreground, just bold. Row 8 blinks in a second sequence
// and drops the bright bit except for 88, so 8C is plain red.
std::string ExpectedRow(int y, int x) {
  if (y == 0) return E("0m") + E(std::string(x < 8 ? "0;3" : "1;3") + Digit(x % 8) + "m");
  if (y <= 7) {
    if (x < 8) return E(std::string("0;3") + Digit(x) + ";4" + Digit(y) + "m");
    if (x < 15) return E(std::string("1;3") + Digit(x - 8) + ";4" + Digit(y) + "m");
    return E(std::string("0;1;4") + Digit(y) + "m");
  }
  if (y == 8) {
    if (x == 8) return E("1;30m") + E("5m");
    return E(std::string("0;3") + Digit(x % 8) + "m") + E("5m");
  }
  return E("00m");  // "90"
}

TEST_F(ColourCodesTest, AtXTableFollowsTheRules) {
  const char hex[] = "0123456789ABCDEF";
  std::set<std::string> keys;
  int checked = 0;
  for (const AtXColourRow& row : AtXColourTable) {
    std::string key(row.key, 2);
    EXPECT_TRUE(keys.insert(key).second) << "duplicate key " << key;
    // A character that isn't an upper-case hex digit is not found and turns into -1, which the
    // checks below stop before it is used as a colour.
    int y = int(std::string(hex).find(row.key[0]));
    int x = int(std::string(hex).find(row.key[1]));
    ASSERT_GE(y, 0) << key;
    ASSERT_GE(x, 0) << key;
    // Rows 91 to 94 refer to a BBS colour by number, so the lookup must return the current string;
    // 0 in that field marks a row whose own replacement text counts.
    if (y == 9 && x >= 1) {
      ASSERT_LE(x, 4) << key;
      EXPECT_EQ(row.bbsColour, x) << key;
      rt::CountedString r;
      ASSERT_TRUE(LookUpAtXColour(row.key, r));
      EXPECT_EQ(r, BbsColourString(x)) << key;
    } else {
      ASSERT_LE(y, 9) << key;
      if (y == 9) {
        ASSERT_EQ(x, 0);
      }
      EXPECT_EQ(row.bbsColour, 0) << key;
      EXPECT_EQ(S(row.replacement), ExpectedRow(y, x)) << key;
    }
    ++checked;
  }
  // Rows 0 to 8 with 16 columns give 144 keys, and 90 to 94 add five. With the size fixed and each
  // of these found below, no other key can be in the table.
  EXPECT_EQ(checked, 149);
  EXPECT_EQ(keys.size(), 149u);
  for (int y = 0; y <= 8; ++y)
    for (int x = 0; x < 16; ++x) EXPECT_EQ(keys.count(std::string{hex[y], hex[x]}), 1u);
  for (const char* k : {"90", "91", "92", "93", "94"}) EXPECT_EQ(keys.count(k), 1u) << k;
}

// These texts are written out rather than built by ExpectedRow, so a mistake shared by the table
// and that rule would still show here.
TEST_F(ColourCodesTest, AtXTableTellingRows) {
  const TextCase rows[] = {
      {"07", "\033[0m\033[0;37m"}, {"0F", "\033[0m\033[1;37m"}, {"17", "\033[0;37;44m"},
      {"1E", "\033[1;33;44m"},     {"1F", "\033[0;1;44m"},      {"4F", "\033[0;1;41m"},
      {"88", "\033[1;30m\033[5m"}, {"8C", "\033[0;31m\033[5m"}, {"89", "\033[0;34m\033[5m"},
  };
  for (const TextCase& c : rows) {
    rt::CountedString r;
    ASSERT_TRUE(LookUpAtXColour(c.in, r)) << c.in;
    EXPECT_EQ(S(r), c.out) << c.in;
  }
  rt::CountedString r;
  EXPECT_FALSE(LookUpAtXColour("1f", r)) << "keys are upper case";
  EXPECT_FALSE(LookUpAtXColour("95", r));
}

}  // namespace
}  // namespace velkan
