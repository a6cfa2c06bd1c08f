/*
 * Runs the text screen unit in two ways, writing video memory directly and going through the BIOS,
 * and expects the same result from both. The first table pairs actions with checks of the screen
 * they leave. The second holds texts that are written once character by character and once as a
 * single run, after which the full states are compared. The window, attribute and DirectVideo are
 * globals of the unit, so tests that run several cases call SetUp again in between. The remaining
 * tests cover start-up, windows, modes, colours, keys and sound.
 */
#include "rt/crt.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "host/host_clock.h"
#include "host/screen_dump.h"
#include "pc/clock.h"
#include "pc/cpu.h"
#include "pc/keyboard.h"
#include "pc/machine.h"
#include "pc/speaker.h"
#include "pc/video.h"
#include "rt/files.h"

namespace {

// Ends at the first NUL, so character 0 cannot be written this way.
void Write(const char* s) {
  for (; *s; ++s) rt::CrtWriteChar(uint8_t(*s));
}

std::string Row(int row, int from, int count) {
  return pc::VideoRowText(row).substr(size_t(from), size_t(count));
}

// Screen cells are 0-based below; the unit's positions are 1-based.
struct Scenario {
  const char* name;
  // Leaves the screen, cursor and globals for check to read; SetUp has to run first, as a scenario
  // counts on a fresh screen.
  void (*run)();
  void (*check)();
};

const Scenario kScenarios[] = {
    {"WrapAtTheWindowsLastColumn",
     [] {
       rt::Window(10, 5, 20, 8);
       rt::TextAttr = 0x1E;
       Write("ABCDEFGHIJKLM");
     },
     [] {
       EXPECT_EQ(Row(4, 9, 11), "ABCDEFGHIJK");
       EXPECT_EQ(Row(5, 9, 3), "LM ");
       EXPECT_EQ(pc::VideoChar(4, 20), ' ');  // just right of the window
       EXPECT_EQ(pc::VideoAttr(5, 10), 0x1E);
       EXPECT_EQ(rt::WhereX(), 3);
       EXPECT_EQ(rt::WhereY(), 2);
     }},
    {"ScrollInsideTheWindow",
     [] {
       pc::PokeW(0xB800, 3 * 160 + 9 * 2, 0x0758);  // 'X' on the row above the window
       // Three rows high, so the line break before "four" scrolls "one" out of the window.
       rt::Window(10, 5, 20, 7);
       rt::TextAttr = 0x2F;
       Write("one\r\ntwo\r\nthree\r\nfour");
     },
     [] {
       EXPECT_EQ(Row(3, 9, 1), "X");
       EXPECT_EQ(Row(4, 9, 5), "two  ");
       EXPECT_EQ(Row(5, 9, 5), "three");
       EXPECT_EQ(Row(6, 9, 5), "four ");
       EXPECT_EQ(pc::VideoAttr(6, 19), 0x2F);  // the new row has the current attribute
       EXPECT_EQ(pc::VideoAttr(7, 9), 0x07);   // below the window: untouched
       EXPECT_EQ(rt::WhereY(), 3);
     }},
    {"GotoOutsideTheWindowIsIgnored",
     [] {
       rt::Window(10, 5, 20, 8);
       // The window is 11 by 4, so the three calls after this one all miss it: column 12, row 5
       // and column 0. The star lands at window position (3, 2), which is cell 9 + 2 = 11 of row
       // 5.
       rt::GotoXY(3, 2);
       rt::GotoXY(12, 1);
       rt::GotoXY(1, 5);
       rt::GotoXY(0, 1);
       Write("*");
     },
     [] {
       EXPECT_EQ(pc::VideoChar(5, 11), '*');
       EXPECT_EQ(rt::WhereX(), 4);
       EXPECT_EQ(rt::WhereY(), 2);
     }},
    {"ClrEolStopsAtTheWindowEdge",
     [] {
       // Fills the whole row, so that cells cleared too far on either side would show.
       for (int c = 0; c < 80; ++c) pc::PokeW(0xB800, uint16_t(2 * 160 + c * 2), 0x0723);
       rt::Window(5, 1, 30, 10);
       rt::GotoXY(6, 3);
       rt::TextBackground(4);
       rt::ClrEol();
     },
     [] {
       // Window column 6 is screen cell 9; the window's right edge is cell 29.
       EXPECT_EQ(Row(2, 0, 9), "#########");
       // Cells 9 to 29 are cleared, 21 in all.
       EXPECT_EQ(Row(2, 9, 21), std::string(21, ' '));
       // Background 4 goes into bits 4 to 6 and the foreground 7 stays: 47h.
       EXPECT_EQ(pc::VideoAttr(2, 9), 0x47);
       EXPECT_EQ(Row(2, 30, 2), "##");
       EXPECT_EQ(rt::WhereX(), 6);
     }},
    {"ClrScrClearsTheWindowOnly",
     [] {
       Write("keep");
       // Covers cells 2 to 5 of rows 2 and 3; cell 6, checked below, is the first outside.
       rt::Window(3, 3, 6, 4);
       rt::TextAttr = 0x30;
       rt::ClrScr();
       Write("ab");
     },
     [] {
       EXPECT_EQ(Row(0, 0, 4), "keep");
       EXPECT_EQ(Row(2, 2, 4), "ab  ");
       EXPECT_EQ(pc::VideoAttr(3, 5), 0x30);
       EXPECT_EQ(pc::VideoAttr(3, 6), 0x07);
     }},
    {"ControlCharacters",
     [] {
       rt::GotoXY(5, 2);
       // From cell 4 of row 1, "ab" ends at cell 6; LF drops to row 2, "cd" fills cells 6 and 7,
       // BS steps back to 7 and 'X' replaces 'd'. CR then puts 'Y' in cell 0.
       Write("ab\ncd\bX\rY");
     },
     [] {
       // LF keeps the column; BS moves left without erasing; CR goes to column 1.
       EXPECT_EQ(Row(1, 4, 2), "ab");
       EXPECT_EQ(Row(2, 0, 10), "Y     cX  ");
       EXPECT_EQ(rt::WhereX(), 2);
     }},
    {"WriteAtACursorAboveTheWindow",
     [] {
       rt::Window(1, 3, 80, 25);
       rt::GotoXY(1, 5);
       // Moves the cursor behind the unit's back, since GotoXY takes only positions inside the
       // window.
       pc::Registers r;
       r.ah = 0x02;
       r.dh = 0;
       r.dl = 0;
       pc::Intr(0x10, r);  // row 1, above the window
       rt::TextAttr = 0x70;
       // Output starts at the BIOS cursor, even outside the window, and ClrEol then clears on to
       // the window's right edge, cell 79. Row 2, the window's first, stays as it was.
       Write("bar");
       rt::ClrEol();
     },
     [] {
       EXPECT_EQ(Row(0, 0, 4), "bar ");
       EXPECT_EQ(pc::VideoAttr(0, 79), 0x70);
       EXPECT_EQ(pc::VideoAttr(2, 0), 0x07);
     }},
    {"ScrollAtTheScreensLastRow",
     [] {
       rt::GotoXY(80, 25);
       rt::TextAttr = 0x1F;
       // 'Z' fills the last cell, so the screen scrolls and '!' starts a new bottom row in
       // attribute 1Fh.
       Write("Z!");
     },
     [] {
       EXPECT_EQ(pc::VideoChar(23, 79), 'Z');
       EXPECT_EQ(pc::VideoChar(24, 0), '!');
       EXPECT_EQ(pc::VideoAttr(24, 40), 0x1F);
       EXPECT_EQ(rt::WhereY(), 25);
     }},
};

class CrtTest : public ::testing::Test {
 protected:
  // InitCrt comes last because it takes the window and mode from the installed video. Tests also
  // call this halfway through to get a blank machine, so it has to work more than once.
  void SetUp() override {
    pc::ResetMachine();
    pc::SetHostClock(&host::TheRealClock());
    pc::InstallVideo(pc::VideoKind::Vga);
    pc::InstallKeyboard();
    pc::InstallSpeaker();
    rt::DirectVideo = true;
    rt::InitCrt();
  }
  // DirectVideo outlives the test, so a BIOS case must not leave it off for others.
  void TearDown() override { rt::DirectVideo = true; }
};

struct ScenarioRun {
  // Points into the static table, which outlives the registered tests.
  const Scenario* scenario;
  bool direct;
};
void PrintTo(const ScenarioRun& c, std::ostream* os) {
  *os << c.scenario->name << (c.direct ? ", direct video" : ", through the BIOS");
}

class CrtScenarioTest : public CrtTest, public ::testing::WithParamInterface<ScenarioRun> {};

TEST_P(CrtScenarioTest, ScreenAsExpected) {
  // Has to follow SetUp, which turns direct video on.
  rt::DirectVideo = GetParam().direct;
  GetParam().scenario->run();
  GetParam().scenario->check();
}

std::vector<ScenarioRun> AllRuns() {
  std::vector<ScenarioRun> v;
  for (const auto& s : kScenarios) {
    // s is a reference, so &s is the address of the table entry and not of a loop variable.
    v.push_back({&s, true});
    v.push_back({&s, false});
  }
  return v;
}

INSTANTIATE_TEST_SUITE_P(Both, CrtScenarioTest, ::testing::ValuesIn(AllRuns()),
                         [](const ::testing::TestParamInfo<ScenarioRun>& i) {
                           return std::string(i.param.scenario->name) +
                                  (i.param.direct ? "_Direct" : "_Bios");
                         });

// Index 0 is the BIOS and 1 is direct video. The dump holds characters and attributes of the whole
// screen, so differences in cells that a scenario's own check skips are found too.
TEST_F(CrtTest, DirectVideoAndBiosGiveTheSameScreen) {
  for (const auto& s : kScenarios) {
    std::string screens[2];
    uint8_t where[2][2];
    for (int direct = 0; direct < 2; ++direct) {
      SetUp();
      rt::DirectVideo = direct == 1;
      s.run();
      screens[direct] = host::ScreenDumpText();
      where[direct][0] = rt::WhereX();
      where[direct][1] = rt::WhereY();
    }
    EXPECT_EQ(screens[0], screens[1]) << s.name;
    EXPECT_EQ(where[0][0], where[1][0]) << s.name;
    EXPECT_EQ(where[0][1], where[1][1]) << s.name;
  }
}

// A run written at once must leave what the same characters one at a time leave.
struct RunCase {
  const char* name;
  uint16_t mode;                 // the text mode set first
  uint8_t window[4];             // 1-based corners; all 0: the full screen
  uint8_t cursorCol, cursorRow;  // absolute, 0-based, set through the BIOS
  uint8_t attr;
  std::string text;
};

// The four left out are bell, backspace, LF and CR, which act and do not print. That leaves 252
// characters, NUL among them: three full rows of 80 and 12 more.
std::string EveryGlyph() {
  std::string s;
  for (int c = 0; c < 256; ++c)
    if (c != 0x07 && c != 0x08 && c != 0x0A && c != 0x0D) s += char(c);
  return s;
}

// Windows are 1-based and cursors 0-based, so cursor 9, 4 is the top left cell of window {10, 5,
// 20, 8}. The tiny window is 4 by 2 with the cursor in its last cell, so the first letter already
// makes it scroll. Several cases start outside their window.
const RunCase kRunCases[] = {
    {"WrapInAWindow", rt::CO80, {10, 5, 20, 8}, 9, 4, 0x1E, "ABCDEFGHIJKLMNOPQRSTUVWXYZ"},
    {"ControlsFullScreen", rt::CO80, {}, 4, 1, 0x07, "ab\ncd\bX\rY\a\r\n\b\bz"},
    {"ScrollInAWindow",
     rt::CO80,
     {10, 5, 20, 7},
     9,
     4,
     0x2F,
     "one\r\ntwo\r\nthree\r\nfour\r\nfive, wrapping past the edge"},
    {"ScrollAtTheScreensLastRow", rt::CO80, {}, 79, 24, 0x1F, "Z!\r\nmore\n\nend"},
    {"WrapAndScrollInATinyWindow", rt::CO80, {5, 5, 8, 6}, 7, 5, 0x4E, "abcdefghijklmnopq\r\nr"},
    {"CursorAboveTheWindow", rt::CO80, {1, 3, 80, 25}, 0, 0, 0x70, "bar\r\nbaz"},
    {"CursorBelowTheWindow", rt::CO80, {1, 1, 80, 20}, 3, 22, 0x17, "x\r\ny\nz"},
    {"CursorRightOfTheWindow", rt::CO80, {1, 1, 40, 25}, 60, 3, 0x3A, "right\rleft"},
    {"BackspaceStopsAtTheWindowEdge", rt::CO80, {30, 2, 50, 4}, 31, 1, 0x07, "\b\b\ba\b\bb\bc"},
    {"BellsOnly", rt::CO80, {}, 5, 5, 0x07, "\a\a"},
    {"BellBelowTheWindowLeavesItAlone", rt::CO80, {1, 1, 80, 20}, 3, 22, 0x07, "\a"},
    {"BellsBetweenGlyphs", rt::CO80, {}, 78, 24, 0x07, "a\ab\ac\a"},
    {"Nothing", rt::CO80, {}, 5, 5, 0x07, ""},
    {"EveryGlyphWrapsAndScrolls", rt::CO80, {}, 0, 23, 0x5C, EveryGlyph()},
    {"FiftyRows", rt::CO80 + rt::Font8x8, {2, 40, 79, 50}, 1, 48, 0x1B, EveryGlyph() + "\r\n\n"},
    {"Monochrome", rt::Mono, {1, 20, 80, 25}, 70, 24, 0x0F, "mono text\r\nand a scroll"},
};

struct RunCaseRun {
  const RunCase* runCase;
  bool direct;
};
void PrintTo(const RunCaseRun& c, std::ostream* os) {
  *os << c.runCase->name << (c.direct ? ", direct video" : ", through the BIOS");
}

// Video memory of both adapters, the BIOS cursor, the window and the bells.
struct CrtState {
  std::vector<uint8_t> video;
  uint16_t cursor;
  uint16_t windMin, windMax;
  size_t bells;
};

CrtState StateNow() {
  CrtState st;
  // These 64 KB hold both B000h and B800h, so a write to the wrong adapter's memory also counts as
  // a difference.
  st.video.assign(pc::Arena() + 0xB0000, pc::Arena() + 0xC0000);
  // The word at 40h:50h is the cursor of page 0, column in the low byte and row in the high byte.
  st.cursor = pc::RawW(pc::FarPtr(0x40, 0x50).Linear());
  st.windMin = rt::WindMin;
  st.windMax = rt::WindMax;
  st.bells = 0;
  for (const auto& e : pc::SpeakerEvents())
    if (e.kind == pc::SpeakerEventKind::Bell) ++st.bells;
  return st;
}

// The case's screen, mode, window, cursor and attribute, before its text is written.
void PrepareRun(const RunCase& c, bool direct) {
  // Setting the mode comes first, since it clears the screen and makes the window the full screen
  // again.
  rt::TextMode(c.mode);
  // Something on the screen to scroll and to keep.
  for (int row = 0; row < pc::VideoRows(); ++row)
    for (int col = 0; col < 80; col += 7)
      pc::PokeW(pc::VideoBase() + uint16_t((row * 80 + col) * 2), uint16_t(0x0600 | ('a' + row)));
  // Window columns start at 1, so a 0 here can only mean that no window is given.
  if (c.window[0]) rt::Window(c.window[0], c.window[1], c.window[2], c.window[3]);
  pc::Registers r;
  r.ah = 0x02;
  r.dl = c.cursorCol;
  r.dh = c.cursorRow;
  // Set after the window, and by INT 10h, so that the cursor can stand outside it.
  pc::Intr(0x10, r);
  rt::TextAttr = c.attr;
  rt::DirectVideo = direct;
  // Comes last, so that only the bells of the text are counted.
  pc::ClearSpeakerEvents();
}

void WriteOneAtATime(const std::string& text) {
  for (char c : text) rt::CrtWriteChar(uint8_t(c));
}
void WriteAsARun(const std::string& text) {
  // Passes the length, since the text can hold NUL characters.
  rt::CrtWriteRun(reinterpret_cast<const uint8_t*>(text.data()), int(text.size()));
}

void ExpectSameState(const CrtState& want, const CrtState& got) {
  // Compared inside EXPECT_TRUE so that a mismatch does not print parts of two 64 KB buffers.
  EXPECT_TRUE(want.video == got.video);
  EXPECT_EQ(want.cursor, got.cursor);
  EXPECT_EQ(want.windMin, got.windMin);
  EXPECT_EQ(want.windMax, got.windMax);
  EXPECT_EQ(want.bells, got.bells);
}

class CrtRunTest : public CrtTest, public ::testing::WithParamInterface<RunCaseRun> {};

TEST_P(CrtRunTest, SameScreenAsOneCharacterAtATime) {
  const RunCase& c = *GetParam().runCase;
  PrepareRun(c, GetParam().direct);
  WriteOneAtATime(c.text);
  CrtState single = StateNow();
  // The second pass needs a fresh machine; leftovers of the first would be compared as if the run
  // had written them.
  SetUp();
  PrepareRun(c, GetParam().direct);
  WriteAsARun(c.text);
  ExpectSameState(single, StateNow());
}

// The video BIOS is the reference for what direct video writes and scrolls.
TEST_F(CrtTest, RunsInDirectVideoGiveWhatTheBiosGives) {
  for (const auto& c : kRunCases) {
    // The expectations sit in a shared helper, so the case name has to come from this trace.
    SCOPED_TRACE(c.name);
    SetUp();
    PrepareRun(c, false);
    WriteOneAtATime(c.text);
    CrtState bios = StateNow();
    SetUp();
    PrepareRun(c, true);
    WriteAsARun(c.text);
    ExpectSameState(bios, StateNow());
  }
}

std::vector<RunCaseRun> AllRunCases() {
  std::vector<RunCaseRun> v;
  for (const auto& c : kRunCases) {
    v.push_back({&c, true});
    v.push_back({&c, false});
  }
  return v;
}

INSTANTIATE_TEST_SUITE_P(Both, CrtRunTest, ::testing::ValuesIn(AllRunCases()),
                         [](const ::testing::TestParamInfo<RunCaseRun>& i) {
                           return std::string(i.param.runCase->name) +
                                  (i.param.direct ? "_Direct" : "_Bios");
                         });

TEST_F(CrtTest, InitReadsTheVideoStateAndOutputWritesToTheScreen) {
  EXPECT_EQ(rt::WindMin, 0x0000);
  // Row 24 in the high byte and column 79 in the low byte, both 0-based.
  EXPECT_EQ(rt::WindMax, 0x184F);
  EXPECT_EQ(rt::LastMode, rt::CO80);
  rt::WriteText(rt::Output, "Hello");
  rt::WriteLine(rt::Output, "!");
  EXPECT_EQ(rt::IOResult(), 0);
  EXPECT_EQ(Row(0, 0, 6), "Hello!");
  EXPECT_EQ(rt::WhereX(), 1);
  EXPECT_EQ(rt::WhereY(), 2);
}

// The four windows have a column 0, a right edge left of the left one, a column 81 and a row 26.
// Each has to leave the first window standing: 0409h is row 4, column 9, and 0713h is row 7,
// column 19.
TEST_F(CrtTest, BadWindowIsRefused) {
  rt::Window(10, 5, 20, 8);
  for (auto w :
       {std::array<uint8_t, 4>{0, 1, 10, 10}, {5, 5, 4, 6}, {1, 1, 81, 25}, {1, 1, 80, 26}}) {
    rt::Window(w[0], w[1], w[2], w[3]);
    EXPECT_EQ(rt::WindMin, 0x0409);
    EXPECT_EQ(rt::WindMax, 0x0713);
  }
}

TEST_F(CrtTest, TextModeWithTheSmallFontGivesFiftyRows) {
  rt::TextAttr = 0x1E;
  rt::TextMode(rt::CO80 + rt::Font8x8);
  EXPECT_EQ(pc::VideoRows(), 50);
  EXPECT_EQ(rt::LastMode, rt::CO80 + rt::Font8x8);
  // 31h is 49, the last of 50 rows.
  EXPECT_EQ(rt::WindMax, 0x314F);
  EXPECT_EQ(rt::TextAttr, 0x1E);
  // Row 50 is accepted only if the window grew along with the mode.
  rt::GotoXY(1, 50);
  EXPECT_EQ(rt::WhereY(), 50);
  rt::TextMode(rt::CO80);
  EXPECT_EQ(pc::VideoRows(), 25);
  EXPECT_EQ(rt::WindMax, 0x184F);
}

TEST_F(CrtTest, ColoursFollowThePcLayout) {
  rt::TextAttr = 0x07;
  // The foreground takes bits 0 to 3 and the background bits 4 to 6: 1 * 16 + 14 = 1Eh.
  rt::TextColor(14);
  rt::TextBackground(1);
  EXPECT_EQ(rt::TextAttr, 0x1E);
  rt::TextColor(0x8C);  // above 15: blinking
  // Colour 0Ch, background 1 kept as 10h, and 80h for blinking add up to 9Ch.
  EXPECT_EQ(rt::TextAttr, 0x9C);
  rt::NormVideo();
  EXPECT_EQ(rt::TextAttr, 0x07);
}

// A key without a character takes two reads. The scan code still owed after the 0 counts as a
// pressed key, and it comes out before the 'a' queued behind it.
TEST_F(CrtTest, ExtendedKeyGivesZeroThenTheScanCode) {
  EXPECT_FALSE(rt::KeyPressed());
  pc::PushKey(0, 0x3B);
  pc::PushKey('a', 0x1E);
  EXPECT_TRUE(rt::KeyPressed());
  EXPECT_EQ(rt::ReadKey(), 0);
  EXPECT_TRUE(rt::KeyPressed());
  EXPECT_EQ(rt::ReadKey(), 0x3B);
  EXPECT_EQ(rt::ReadKey(), 'a');
  EXPECT_FALSE(rt::KeyPressed());
}

TEST_F(CrtTest, SoundBellAndDelay) {
  pc::ClearSpeakerEvents();
  rt::Sound(400);
  EXPECT_TRUE(pc::SpeakerSounding());
  // The PC timer divides 1193182 Hz by a whole number, so 400 Hz is not met exactly: a divisor of
  // 2982 gives about 400.13.
  EXPECT_NEAR(pc::SpeakerHz(), 400, 1);
  rt::Delay(5);
  rt::NoSound();
  EXPECT_FALSE(pc::SpeakerSounding());
  Write("\a");
  const auto& ev = pc::SpeakerEvents();
  // Expects one event each for Sound, NoSound and the bell; Delay adds none.
  ASSERT_EQ(ev.size(), 3u);
  EXPECT_EQ(ev[0].kind, pc::SpeakerEventKind::On);
  EXPECT_EQ(ev[1].kind, pc::SpeakerEventKind::Off);
  EXPECT_EQ(ev[2].kind, pc::SpeakerEventKind::Bell);
  EXPECT_EQ(pc::VideoChar(0, 0), ' ');  // the bell is not a glyph
}

// A wait that counted emulated ticks would never get to SUCCEED here.
TEST_F(CrtTest, DelayEndsEvenWithTheClockStopped) {
  pc::StartClockAt(pc::DateTime{}, 0);
  rt::Delay(2);  // returns by host time
  SUCCEED();
}

}  // namespace
