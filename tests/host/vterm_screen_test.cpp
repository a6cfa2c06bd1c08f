/*
 * Feeds byte streams to an in-memory terminal and reads back its cells, cursor, PC attributes,
 * dump and replies. A fresh screen serves each test, and each colour case, so no attribute or
 * cursor position carries over. Positions in escape sequences count from 1, those in the accessors
 * from 0.
 */
#include "host/vterm_screen.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

// Skips the continuation bytes, 10xxxxxx, so the three bytes of a block glyph count as one.
size_t CodePoints(const std::string& utf8) {
  size_t n = 0;
  for (unsigned char c : utf8)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

TEST(VtermScreen, TextAndCursorMoves) {
  host::VtermScreen s;
  s.Feed("Hello");
  EXPECT_EQ(s.RowText(0).substr(0, 6), "Hello ");
  EXPECT_EQ(s.CursorRow(), 0);
  EXPECT_EQ(s.CursorCol(), 5);
  // Row 10, column 20 is cell (9, 19), and printing the X moves the cursor on to column 20.
  s.Feed("\x1b[10;20HX");
  EXPECT_EQ(s.CharAt(9, 19), "X");
  EXPECT_EQ(s.CursorRow(), 9);
  EXPECT_EQ(s.CursorCol(), 20);
  s.Feed("\r\nnext");
  EXPECT_EQ(s.RowText(10).substr(0, 4), "next");
  s.Feed("\x1b[2J\x1b[H");
  EXPECT_EQ(s.CharAt(0, 0), " ");
  EXPECT_EQ(s.CursorRow(), 0);
  EXPECT_TRUE(s.Contains(""));
  EXPECT_FALSE(s.Contains("Hello"));
}

struct SgrCase {
  const char* sgr;
  uint8_t attr;
};

TEST(VtermScreen, ColoursBecomePcAttributes) {
  // In an attribute bit 7 is blink, bits 4-6 the background, bit 3 brightness and bits 0-2 the
  // foreground: 36;41 is foreground 3 on background 4, 0x43.
  const SgrCase cases[] = {
      {"", 0x07},
      {"\x1b[31m", 0x04},     // ANSI red is PC colour 4
      {"\x1b[34m", 0x01},     // ANSI blue is PC colour 1
      {"\x1b[36;41m", 0x43},  // cyan on red
      {"\x1b[1;31m", 0x0C},   // bold: the bright colour
      {"\x1b[0;1;34m", 0x09},
      {"\x1b[1;33;44m", 0x1E},  // yellow on blue
      {"\x1b[5;32m", 0x82},     // blink is bit 7
      {"\x1b[5;1;37;40m", 0x8F},
      {"\x1b[7m", 0x70},        // reverse of the default
      {"\x1b[32;44;7m", 0x21},  // reverse swaps the two colours
      {"\x1b[7;1;31m", 0x48},   // then bold brightens the foreground
      {"\x1b[1;31m\x1b[0m", 0x07},
      {"\x1b[35;42m\x1b[39;49m", 0x07},
      {"\x1b[93m", 0x0E},  // aixterm bright yellow
  };
  for (const SgrCase& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.sgr)));
    host::VtermScreen s;
    s.Feed(std::string(c.sgr) + "A");
    EXPECT_EQ(s.AttrAt(0, 0), c.attr);
    EXPECT_EQ(s.CharAt(0, 0), "A");
  }
}

TEST(VtermScreen, ClearingFillsWithTheBackground) {
  host::VtermScreen s;
  s.Feed("\x1b[0;44m\x1b[2J");
  EXPECT_EQ(s.AttrAt(12, 40), 0x17);
  EXPECT_EQ(s.AttrAt(24, 79), 0x17);
}

TEST(VtermScreen, HighBytesAreCp437Glyphs) {
  host::VtermScreen s;
  const uint8_t box[] = {0xC9, 0xCD, 0xBB, 0xBA, 0xC8, 0xBC, 0xB0, 0xDB, 0x80, 0xE1, 0xFE};
  s.Feed(box, sizeof box);
  std::string row = s.RowText(0);
  // The glyphs take two or three bytes each, so the prefix is measured in bytes.
  EXPECT_EQ(row.substr(0, std::string("╔═╗║╚╝░█Çß■").size()), "╔═╗║╚╝░█Çß■");
  EXPECT_EQ(s.CursorCol(), 11);  // one cell each
  EXPECT_TRUE(s.Contains("╚╝"));
}

TEST(VtermScreen, ControlCodesStayControls) {
  host::VtermScreen s;
  // The backspace lets c overwrite b, the tab goes on to column 8, and the bell prints nothing.
  s.Feed("ab\bc\tx\x07");
  EXPECT_EQ(s.RowText(0).substr(0, 9), "ac      x");
}

TEST(VtermScreen, DumpHasTheScreenDumpLayout) {
  host::VtermScreen s;
  // The three blocks fill the last cells of the last row, which must not scroll the screen.
  s.Feed("\x1b[1;1H\x1b[1;37;44mTop\x1b[0m\x1b[25;78H\xDB\xDB\xDB");
  std::vector<std::string> lines;
  std::istringstream in(s.Dump());
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  // 25 rows of text, the separator and 25 rows of attributes, two hex digits to a cell.
  ASSERT_EQ(lines.size(), 51u);
  for (int r = 0; r < 25; ++r) EXPECT_EQ(CodePoints(lines[r]), 80u) << r;
  EXPECT_EQ(lines[0].substr(0, 3), "Top");
  EXPECT_EQ(lines[24].substr(lines[24].size() - 9), "███");
  EXPECT_EQ(lines[25], "--");
  for (int r = 26; r < 51; ++r) {
    EXPECT_EQ(lines[r].size(), 160u);
    EXPECT_EQ(lines[r].find_first_not_of("0123456789ABCDEF"), std::string::npos);
  }
  EXPECT_EQ(lines[26].substr(0, 8), "1F1F1F07");
  EXPECT_EQ(lines[50].substr(154), "070707");
}

TEST(VtermScreen, AnswersCursorPositionReports) {
  host::VtermScreen s;
  s.Feed("\x1b[5;10H\x1b[6n");
  // The report counts from 1 like the request, and taking it empties the queue.
  EXPECT_EQ(s.TakeReplies(), "\x1b[5;10R");
  EXPECT_EQ(s.TakeReplies(), "");
}

}  // namespace
