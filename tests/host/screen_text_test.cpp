/*
 * Turns the cells of text mode video memory into lines, coloured terminal output, a dump or single
 * rows, and reads a dump back into a screen. The fixture resets the machine, installs VGA and
 * pokes six cells, and the tests compare what the same picture gives under different options. Bad
 * dumps run as a separate parameterised suite, where a refusal must also leave no rows.
 */
#include "host/screen_text.h"

#include <gtest/gtest.h>

#include <string>

#include "host/host_clock.h"
#include "pc/clock.h"
#include "pc/machine.h"
#include "pc/memory.h"
#include "pc/video.h"
#include "tests/support/case_names.h"

namespace {

// A small picture on the local screen: text, a blank with a background, blank rows.
class ScreenTextTest : public ::testing::Test {
 protected:
  // Each word has the attribute in its high byte and the character in its low byte. The rest of
  // the screen stays as InstallVideo left it, and the expected texts count on blanks with
  // attribute 07 there.
  void SetUp() override {
    pc::ResetMachine();
    pc::SetHostClock(&host::TheRealClock());
    pc::InstallVideo(pc::VideoKind::Vga);
    Put(0, 0, 0x1E48);  // 'H' yellow on blue
    Put(0, 1, 0x0769);  // 'i'
    Put(0, 2, 0x70FF);  // a blank (FFh) on light grey, then nothing
    Put(2, 0, 0x07C9);  // a box corner
    Put(2, 1, 0x0700);  // NUL shows as a blank
    Put(2, 2, 0x0741);
  }
  static void Put(int row, int col, uint16_t cell) {
    // A cell takes two bytes, so row 2, column 1 lies at (2 * 80 + 1) * 2 = 322.
    pc::PokeW(0xB800, uint16_t((row * 80 + col) * 2), cell);
  }
};

TEST_F(ScreenTextTest, LinesCutTrailingBlanksAndBlankRowsAtTheEnd) {
  // The FFh at the end of row 0 is cut as a blank, while the NUL in row 2 becomes a space because
  // 'A' follows it.
  EXPECT_EQ(host::ScreenText(host::VideoScreen()), "Hi\n\n\u2554 A\n");
}

TEST_F(ScreenTextTest, LinesCanKeepEveryRow) {
  host::ScreenTextOptions o;
  o.dropBlankRowsAtEnd = false;
  std::string text = host::ScreenText(host::VideoScreen(), o);
  EXPECT_EQ(text, "Hi\n\n\u2554 A\n" + std::string(22, '\n'));
}

TEST_F(ScreenTextTest, ColouredKeepsABlankWithABackground) {
  host::ScreenTextOptions o;
  o.form = host::ScreenForm::kColoured;
  // Attribute 1E gives 93 for the bright yellow and 44 for the blue behind it. A new escape comes
  // only where the attribute changes, so the three cells of row 2 share one.
  EXPECT_EQ(host::ScreenText(host::VideoScreen(), o),
            "\x1b[0;93;44mH\x1b[0;37;40mi\x1b[0;30;47m\u00A0\x1b[0m\n\x1b[0m\n"
            "\x1b[0;37;40m\u2554 A\x1b[0m\n");
}

TEST_F(ScreenTextTest, DumpHasEveryCellThenTheAttributes) {
  host::ScreenTextOptions o;
  o.form = host::ScreenForm::kDump;
  std::string dump = host::ScreenText(host::VideoScreen(), o);
  std::string firstRow = "Hi\u00A0" + std::string(77, ' ') + "\n";
  ASSERT_EQ(dump.substr(0, firstRow.size()), firstRow);
  size_t sep = dump.find("\n--\n");
  ASSERT_NE(sep, std::string::npos);
  EXPECT_EQ(dump.substr(sep + 4, 8), "1E077007");
  // Each of the 25 attribute rows has two hex digits for each of 80 cells and a line end: 161
  // bytes.
  EXPECT_EQ(dump.size() - (sep + 4), 25u * 161u);
}

TEST_F(ScreenTextTest, RowTextHasEveryColumnInTheGlyphsEncoding) {
  auto ascii = [](char32_t g, std::string& out) { out += g < 0x80 ? char(g) : '?'; };
  EXPECT_EQ(host::ScreenRowText(host::VideoScreen(), 2, ascii), "? A" + std::string(77, ' '));
}

TEST_F(ScreenTextTest, Cp437LinesKeepEveryCellForTheKitsTexts) {
  host::ScreenTextOptions o;
  o.trimRowEnds = false;
  o.glyphs = host::WriteCp437Glyph;
  std::string text = host::ScreenText(host::VideoScreen(), o);
  EXPECT_EQ(text.substr(0, 81), "Hi\xFF" + std::string(77, ' ') + "\n");
  // With one byte per cell a row is 81 bytes with its line end, so row 2 starts at 162.
  EXPECT_EQ(text.substr(162, 81), "\xC9 A" + std::string(77, ' ') + "\n");
  EXPECT_EQ(text.size(), 3u * 81u);  // blank rows at the end left out
}

TEST_F(ScreenTextTest, ADumpReadBackIsTheSameScreen) {
  host::ScreenTextOptions o;
  o.form = host::ScreenForm::kDump;
  std::string dump = host::ScreenText(host::VideoScreen(), o);
  host::DumpedScreen d;
  ASSERT_TRUE(d.Parse(dump));
  EXPECT_EQ(host::ScreenText(d, o), dump);
  // Columns count characters, not bytes: the box corner is three bytes of UTF-8.
  int row = -1, col = -1;
  ASSERT_TRUE(d.Find("A", row, col));
  EXPECT_EQ(row, 2);
  EXPECT_EQ(col, 2);
  EXPECT_EQ(d.AttrAt("H"), 0x1E);
  EXPECT_EQ(d.AttrAt("nowhere"), -1);
}
using testsupport::PrintTo;

struct BadDumpCase {
  const char* name;
  const char* text;
};

class BadDumpTest : public ::testing::TestWithParam<BadDumpCase> {};

TEST_P(BadDumpTest, IsRefused) {
  host::DumpedScreen d;
  EXPECT_FALSE(d.Parse(GetParam().text));
  EXPECT_EQ(d.Rows(), 0);
}

// "ab" needs four hex digits: "07" is too short, and "07G7" has the length but not the digits. The
// names become part of the test names, so they must be unique and without spaces.
INSTANTIATE_TEST_SUITE_P(Dumps, BadDumpTest,
                         ::testing::Values(BadDumpCase{"NoSeparator", "ab\n0707\n"},
                                           BadDumpCase{"FewerAttributeRows", "ab\ncd\n--\n0707\n"},
                                           BadDumpCase{"ShortAttributeRow", "ab\n--\n07\n"},
                                           BadDumpCase{"NotHex", "ab\n--\n07G7\n"}),
                         [](const ::testing::TestParamInfo<BadDumpCase>& i) {
                           return std::string(i.param.name);
                         });

}  // namespace
