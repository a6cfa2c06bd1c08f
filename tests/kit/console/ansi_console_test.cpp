/*
 * Runs the local ANSI interpreter on an emulated VGA text screen and checks what it leaves there.
 * Text with escape sequences goes in through AnsiConsoleWrite; characters and attributes are then
 * read straight from video memory, and the cursor from the CRT unit. The interpreter keeps its
 * state in the global ansiConsole from one write to the next and sets colours through
 * rt::TextAttr, so each test starts with a reset machine, a cleared screen and a call of
 * InitLocalScreen. The last tests turn to cursor shapes, BIOS positioning and the shift keys.
 */
#include "kit/console/ansi_console.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "host/host_clock.h"
#include "pc/bios_data.h"
#include "pc/clock.h"
#include "pc/machine.h"
#include "pc/memory.h"
#include "pc/video.h"
#include "rt/crt.h"

namespace velkan {
namespace {

class AnsiConsoleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pc::ResetMachine();
    pc::SetHostClock(&host::TheRealClock());
    pc::StartClockFromHost();
    pc::InstallVideo(pc::VideoKind::Vga);
    rt::InitCrt();
    // Set before ClrScr, which fills the cleared cells with the current attribute, here grey on
    // black.
    rt::TextAttr = 0x07;
    rt::ClrScr();
    InitLocalScreen();
  }

  static void Write(const std::string& s) { AnsiConsoleWrite(rt::CountedString(s)); }
  // Screen cells straight from video memory, 1-based.
  static uint8_t Char(int column, int row) {
    // A cell is two bytes, the character and then its attribute, with 80 cells to a row. Column 10
    // of row 5 is at (4 * 80 + 9) * 2 = 658, its attribute at 659.
    return pc::PeekB(0xB800, uint16_t(((row - 1) * 80 + column - 1) * 2));
  }
  static uint8_t Attr(int column, int row) {
    return pc::PeekB(0xB800, uint16_t(((row - 1) * 80 + column - 1) * 2 + 1));
  }
  static std::string Text(int column, int row, int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += char(Char(column + i, row));
    return s;
  }
  static void FillScreen() {
    for (int row = 1; row <= 25; ++row) {
      rt::GotoXY(1, uint8_t(row));
      for (int column = 1; column <= 80; ++column) {
        if (row == 25 && column == 80) break;  // writing there would scroll
        rt::CrtWriteChar('x');
      }
    }
    // The bottom right cell is put straight into memory, at offset (24 * 80 + 79) * 2 = 3998, so
    // the screen is full without having scrolled.
    pc::PokeB(0xB800, uint16_t((24 * 80 + 79) * 2), 'x');
  }
  static void ExpectCursor(int column, int row, const std::string& why) {
    EXPECT_EQ(rt::WhereX(), column) << why;
    EXPECT_EQ(rt::WhereY(), row) << why;
  }
};

TEST_F(AnsiConsoleTest, PlainTextAndLineEnds) {
  Write("Hi\r\nthere");
  EXPECT_EQ(Text(1, 1, 2), "Hi");
  EXPECT_EQ(Text(1, 2, 5), "there");
  ExpectCursor(6, 2, "after the text");
  Write("");
  ExpectCursor(6, 2, "an empty text does nothing");
}

// A count of 0 or none moves one step. Moves up and left stop at the edge, but 30 rows down from
// row 5 are not made at all, and a position off the screen, such as 99;1 or 1;81, leaves the
// cursor where it was. A missing row counts as 1.
TEST_F(AnsiConsoleTest, CursorMoves) {
  struct Case {
    int fromColumn, fromRow;
    const char* seq;
    int column, row;
  } cases[] = {
      {1, 1, "\033[5;10H", 10, 5},    {1, 1, "\033[5;10f", 10, 5}, {7, 7, "\033[;10H", 10, 1},
      {7, 7, "\033[H", 1, 1},         {3, 3, "\033[99;1H", 3, 3},  {3, 3, "\033[1;81H", 3, 3},
      {3, 3, "\033[0;0H", 1, 1},      {5, 5, "\033[0A", 5, 4},     {5, 5, "\033[A", 5, 4},
      {5, 5, "\033[3A", 5, 2},        {5, 3, "\033[10A", 5, 1},    {5, 5, "\033[2B", 5, 7},
      {5, 5, "\033[3C", 8, 5},        {5, 5, "\033[10D", 1, 5},    {5, 5, "\033[2D", 3, 5},
      {5, 5, "\033[12345678H", 5, 5}, {5, 5, "\033[30B", 5, 5},    {5, 5, "\033[?5;6H", 6, 5},
  };
  for (const Case& c : cases) {
    rt::GotoXY(uint8_t(c.fromColumn), uint8_t(c.fromRow));
    Write(c.seq);
    // Skipping the ESC with seq + 1 keeps the failure message from acting on the terminal that
    // shows it.
    ExpectCursor(c.column, c.row, c.seq + 1);
  }
}

TEST_F(AnsiConsoleTest, ClearsOfScreenAndRow) {
  // The cursor stands at column 10, row 5; each case says which cells end up blank.
  using Blank = std::function<bool(int column, int row)>;
  struct Case {
    // A missing parameter is not the same as 0 here: J alone clears everything and homes the
    // cursor, and K alone clears the whole row, while 0J and 0K start at the cursor.
    const char* seq;
    Blank blank;
    int column, row;  // the cursor afterwards
  } cases[] = {
      {"\033[2J", [](int, int) { return true; }, 1, 1},
      {"\033[J", [](int, int) { return true; }, 1, 1},
      {"\033[0J", [](int x, int y) { return y > 5 || (y == 5 && x >= 10); }, 10, 5},
      {"\033[1J", [](int x, int y) { return y < 5 || (y == 5 && x <= 10); }, 10, 5},
      {"\033[3J", [](int, int) { return false; }, 10, 5},
      {"\033[K", [](int, int y) { return y == 5; }, 10, 5},
      {"\033[2K", [](int, int y) { return y == 5; }, 10, 5},
      {"\033[0K", [](int x, int y) { return y == 5 && x >= 10; }, 10, 5},
      {"\033[1K", [](int x, int y) { return y == 5 && x <= 10; }, 10, 5},
      {"\x0C", [](int, int) { return true; }, 1, 1},
  };
  for (const Case& c : cases) {
    FillScreen();
    rt::GotoXY(10, 5);
    Write(c.seq);
    // Counts errors both ways, cells cleared too many and cells left standing, and gives one total
    // instead of up to 2000 failures.
    int wrong = 0;
    for (int row = 1; row <= 25; ++row)
      for (int column = 1; column <= 80; ++column)
        if ((Char(column, row) == ' ') != c.blank(column, row)) ++wrong;
    EXPECT_EQ(wrong, 0) << c.seq + 1;
    ExpectCursor(c.column, c.row, c.seq + 1);
  }
}

// The steps build on each other, so their order counts. After 0;44 gives 0x17, 33 changes only the
// foreground to give 0x16, and 5 adds the blink bit 0x80 for 0x96. An empty parameter is not a
// reset: it makes 0x07 bright, 0x0F. Code 4 also shows as bright, hence 0x0A with green.
TEST_F(AnsiConsoleTest, GraphicRendition) {
  struct Step {
    const char* seq;
    uint8_t attr;
  } steps[] = {
      {"\033[1;31m", 0x0C}, {"\033[7m", 0xC8},  {"\033[0m", 0x07},     {"\033[m", 0x0F},
      {"\033[0;44m", 0x17}, {"\033[33m", 0x16}, {"\033[5m", 0x96},     {"\033[0;8m", 0x00},
      {"\033[0;7m", 0x70},  {"\033[27m", 0x07}, {"\033[22;99m", 0x07}, {"\033[4;32m", 0x0A},
  };
  for (const Step& s : steps) {
    Write(s.seq);
    EXPECT_EQ(rt::TextAttr, s.attr) << s.seq + 1;
  }
  Write("\033[0;1;31;44mR");
  EXPECT_EQ(Char(1, 1), 'R');
  EXPECT_EQ(Attr(1, 1), 0x1C);
}

TEST_F(AnsiConsoleTest, MalformedSequencesShowAsText) {
  struct Case {
    const char* in;
    // The text expected on screen. The ESC that opened the sequence is not shown, but one met
    // inside it is, as a character, and the [2J behind it then clears nothing.
    const char* shown;
  } cases[] = {
      {"\033(", "("},
      {"\033[1;;2H", "[1;;2H"},
      {"\033[5z", "[5z"},
      {"\033[1;2;3;4;5;6m", "[1;2;3;4;56m"},  // ten characters kept, then plain text
      {"\033[1\033[2J", "[1\x1b[2J"},         // an ESC inside ends the sequence
  };
  for (const Case& c : cases) {
    rt::ClrScr();
    Write(c.in);
    std::string shown = c.shown;
    EXPECT_EQ(Text(1, 1, int(shown.size())), shown) << c.shown;
    // The cell behind has to be blank, or extra output would go unnoticed.
    EXPECT_EQ(Char(int(shown.size()) + 1, 1), ' ') << c.shown;
    EXPECT_EQ(ansiConsole.state, ansiText) << c.shown;
  }
}

// Further digits are dropped without ending the sequence, so the final H is still taken as its
// command and not shown.
TEST_F(AnsiConsoleTest, LongParametersKeepFiveDigits) {
  Write("\033[12345678");
  EXPECT_EQ(ansiConsole.paramLength[0], 5);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(ansiConsole.paramText[0]), 5), "12345");
  Write("H");
  EXPECT_EQ(ansiConsole.state, ansiText);
}

// The line feed on row 25 scrolls A up to row 24 with its blue background. The new row gets 0x07
// although TextAttr is 0x17 and stays so.
TEST_F(AnsiConsoleTest, ScrolledInRowIsBlack) {
  rt::GotoXY(1, 25);
  Write("\033[44mA\n");
  EXPECT_EQ(Char(1, 24), 'A');
  EXPECT_EQ(Attr(1, 24), 0x17);
  for (int column = 1; column <= 80; ++column) EXPECT_EQ(Attr(column, 25), 0x07) << column;
  EXPECT_EQ(rt::TextAttr, 0x17);
}

TEST_F(AnsiConsoleTest, SaveAndRestore) {
  Write("\033[u");
  ExpectCursor(1, 1, "the saved place starts at the top left");
  Write("\033[5;10H\033[stext\r\n\nmore\033[u");
  ExpectCursor(10, 5, "restored");
  // Restoring moves only the cursor; what was written after the save stays on screen.
  EXPECT_EQ(Text(10, 5, 4), "text");
}

// The cuts fall after the ESC, inside the number 31 and before the final m. The parameters still
// have to come out as 1 and 31, bright red.
TEST_F(AnsiConsoleTest, SequenceSplitAcrossWrites) {
  Write("\033");
  Write("[1;3");
  Write("1");
  Write("mX");
  EXPECT_EQ(Char(1, 1), 'X');
  EXPECT_EQ(Attr(1, 1), 0x0C);
}

// With the window starting at screen row 3, 1;1 is screen row 3 and 2;5 is screen row 4. The
// helpers Char and Text go on counting from the top of the screen, the cursor from the top of the
// window.
TEST_F(AnsiConsoleTest, PositionsAreWindowPositions) {
  FillScreen();
  rt::Window(1, 3, 80, 25);
  Write("\033[1;1HA\033[2J");
  EXPECT_EQ(Text(1, 1, 3), "xxx") << "rows above the window stay";
  EXPECT_EQ(Char(1, 3), ' ');
  Write("\033[2;5HB");
  EXPECT_EQ(Char(5, 4), 'B');
  // B left the cursor at column 6, so clearing from there spares it.
  Write("\033[0J");
  EXPECT_EQ(Char(5, 4), 'B');
  ExpectCursor(6, 2, "cleared to the window's end, cursor back");
}

TEST_F(AnsiConsoleTest, CursorShapes) {
  SetCursorShape('b');
  pc::VideoCursor c = pc::GetVideoCursor();
  EXPECT_EQ(c.startLine, 0);
  EXPECT_EQ(c.endLine, 7);
  HideCursor();
  EXPECT_TRUE(pc::CursorTypeHidden(pc::GetVideoCursor().startLine));
  SetCursorShape('x');
  EXPECT_TRUE(pc::CursorTypeHidden(pc::GetVideoCursor().startLine))
      << "an unknown letter does nothing";
  // Brings back the block, the last shape chosen by a known letter; neither hiding the cursor nor
  // the unknown letter replaced it.
  RestoreCursorShape();
  c = pc::GetVideoCursor();
  EXPECT_EQ(c.startLine, 0);
  EXPECT_EQ(c.endLine, 7);
  SetCursorShape('H');
  EXPECT_EQ(pc::GetVideoCursor().startLine, 4);
  InitLocalScreen();
  RestoreCursorShape();
  EXPECT_EQ(pc::GetVideoCursor().startLine, 6) << "underline to begin with";
}

TEST_F(AnsiConsoleTest, BiosGotoIgnoresTheWindow) {
  rt::Window(1, 3, 80, 25);
  // The BIOS counts from 0, so 5,2 becomes column 4, row 1. Had the window been added, the row
  // would be 3.
  BiosGotoXY(5, 2);
  pc::VideoCursor c = pc::GetVideoCursor();
  EXPECT_EQ(c.col, 4);
  EXPECT_EQ(c.row, 1);
}

// Bits 0 and 1 of the BIOS flags are the two shift keys. Ctrl (0x04) and Alt (0x08) on their own
// must not count.
TEST_F(AnsiConsoleTest, ShiftKeys) {
  const std::pair<uint8_t, bool> cases[] = {{0x00, false}, {0x01, true},  {0x02, true},
                                            {0x03, true},  {0x04, false}, {0x0C, false}};
  for (auto [flags, down] : cases) {
    pc::PokeB(pc::bda::kSeg, pc::bda::kShiftFlags, flags);
    EXPECT_EQ(ShiftKeyDown(), down) << int(flags);
  }
}

}  // namespace
}  // namespace velkan
