/*
 * Feeds keystrokes and caller bytes to the door's key wait and checks which are taken as sysop hot
 * keys and which reach the door. A test queues the key under study, usually with an 'x' behind it,
 * then runs DoorReadKey inside RunInProgram: getting 'x' back means the first key was used up,
 * getting another code means it was passed on. The effects are then read from shared state: the
 * session and drop file records, the video rows and attributes, the recorded speaker events and
 * the bytes sent to the caller. State set before the run, such as the shown page or the connected
 * caller, decides what can be observed.
 */
#include "kit/console/sysop_keys.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "comm/tick_timer.h"
#include "kit/bbsfiles/bbs_files.h"
#include "kit/console/ansi_console.h"
#include "kit/console/status_bar.h"
#include "kit/session/key_input.h"
#include "pc/bios_data.h"
#include "pc/keyboard.h"
#include "pc/memory.h"
#include "pc/speaker.h"
#include "tests/kit/session/session_fixture.h"
#include "tests/support/case_names.h"

namespace velkan {
namespace {

// Scan codes of the keys the sysop presses (the whole table, whether a test uses a key or not).
[[maybe_unused]] constexpr uint8_t kScanF1 = 0x3B, kScanF2 = 0x3C, kScanF5 = 0x3F, kScanF10 = 0x44,
                                   kScanShiftF5 = 0x58;
[[maybe_unused]] constexpr uint8_t kScanHome = 0x47, kScanUp = 0x48, kScanPgUp = 0x49,
                                   kScanLeft = 0x4B, kScanRight = 0x4D;
[[maybe_unused]] constexpr uint8_t kScanEnd = 0x4F, kScanDown = 0x50, kScanPgDn = 0x51,
                                   kScanIns = 0x52, kScanDel = 0x53;
[[maybe_unused]] constexpr uint8_t kScanQ = 0x10, kScanT = 0x14, kScanS = 0x1F, kScanG = 0x22,
                                   kScanH = 0x23;
[[maybe_unused]] constexpr uint8_t kScanJ = 0x24, kScanL = 0x26, kScanZ = 0x2C, kScanC = 0x2E;
// With ASCII 0, a key the door receives comes back as its scan code plus 0x80: PgUp 0x49 gives
// 0xC9, Alt+Z 0x2C gives 0xAC. The expected values in the tables follow from that.
constexpr uint8_t kNone = 0, kShift = pc::kShiftLeft, kAlt = pc::kShiftAlt;

class SysopKeysTest : public SessionTest {
 protected:
  // The base SetUp goes first so that nothing it resets can undo the values below. Level 100 and
  // 60 minutes are also what ExpectNoHotKeyActed compares with, so change them together.
  void SetUp() override {
    SessionTest::SetUp();
    session.callStartTime = {9, 5, 0, 0};
    session.timeLimitMinutes = 60;
    dropFile.securityLevel = 100;
    SetFieldText(bbsConfig.sysopChatColour, "\x1b[0;1;33m");
    SetFieldText(bbsConfig.callerChatColour, "\x1b[0;1;36m");
    SetFieldText(bbsConfig.boardName, "The Board");
    pc::InstallSpeaker();
  }
  // The order here is scan, shift, ASCII, while PushKey takes the ASCII code first. Leaving ascii
  // at 0 makes a key known by its scan code; typed letters are pushed with scan 0 and their
  // character code.
  static void Press(uint8_t scan, uint8_t shift, uint8_t ascii = 0) {
    ASSERT_TRUE(pc::PushKey(ascii, scan, shift));
  }
  static void PressChar(char c) { ASSERT_TRUE(pc::PushKey(uint8_t(c), 0, 0)); }
  // One DoorReadKey as the door does it; the key it returned, or -1 when the program
  // ended (level holds the ErrorLevel).
  int ReadOneKey(bool withExitProc = false) {
    // Static because the lambda has no captures and could not reach an ordinary local. It keeps
    // its value between calls, so it is set to -1 each time; if the program ends inside
    // DoorReadKey the assignment never happens and -1 remains.
    static int got;
    got = -1;
    level = RunInProgram([] { got = DoorReadKey(); }, withExitProc);
    return got;
  }
  // Counts only tones started at exactly 200 Hz, so sweeps, bells and the Off events do not add to
  // the number.
  static int Clicks() {
    int n = 0;
    for (const pc::SpeakerEvent& e : pc::SpeakerEvents())
      if (e.kind == pc::SpeakerEventKind::On && e.hz == 200) ++n;
    return n;
  }
  // Rows are counted from 1 here, as the status bar lines are, but VideoRowText and VideoAttr
  // count from 0. Row(2)[61] and VideoAttr(1, 61) are therefore the same cell.
  static std::string Row(int row) { return pc::VideoRowText(row - 1); }
  // After keys that are the door's, with page 3 shown: nothing reached the caller, the
  // screen, the record, the bar or the speaker.
  void ExpectNoHotKeyActed(const std::string& screenBefore) {
    // The caller must select page 3 and take screenBefore after that, since drawing the bar
    // changes the screen. Page 3 is neither page 1, which F1 would select, nor a blank bar, so a
    // stray function key shows up.
    EXPECT_EQ(Sent(), "");
    EXPECT_EQ(Screen(), screenBefore);
    EXPECT_EQ(statusBar.currentPage, 3);
    EXPECT_EQ(uint16_t(dropFile.securityLevel), 100);
    EXPECT_EQ(session.timeLimitMinutes, 60);
    EXPECT_EQ(dropFile.vipFlag, 0);
    EXPECT_EQ(dropFile.killUserFlag, 0);
    EXPECT_EQ(pc::VideoRows(), 25);
    EXPECT_TRUE(pc::SpeakerEvents().empty());
  }
  int level = -1;
};

using testsupport::PrintTo;

// A hot key is used up and the wait goes on to the next key; any other key is the
// door's.
struct KeyCase {
  const char* name;
  uint8_t scan, shift;
  int returned;  // the key the door gets, or 'x' when the hot key was used up
  uint16_t levelBefore, levelAfter;
  int16_t minutesBefore, minutesAfter;
};

class KeyTableTest : public SysopKeysTest, public ::testing::WithParamInterface<KeyCase> {};

// The records are preset before the keys are queued, as the hot key acts on them during the read.
// The trailing 'x' keeps the wait from running on when the first key is used up.
TEST_P(KeyTableTest, HandlesOrPassesTheKey) {
  const KeyCase& c = GetParam();
  dropFile.securityLevel = c.levelBefore;
  session.timeLimitMinutes = c.minutesBefore;
  Press(c.scan, c.shift);
  PressChar('x');
  EXPECT_EQ(ReadOneKey(), c.returned);
  EXPECT_EQ(level, 0);
  EXPECT_EQ(uint16_t(dropFile.securityLevel), c.levelAfter);
  EXPECT_EQ(session.timeLimitMinutes, c.minutesAfter);
}

// The limits are tried from both sides. Shift+PgUp adds 5, so 253 would become 258 and stops at
// 255; Shift+PgDn takes 3 to 0 rather than below it, and 300, already above the range, also goes
// to 0. Minutes stay within 0 to 999.
INSTANTIATE_TEST_SUITE_P(
    Keys, KeyTableTest,
    ::testing::Values(KeyCase{"ShiftPgUp", kScanPgUp, kShift, 'x', 100, 105, 60, 60},
                      KeyCase{"ShiftPgUpCapsAt255", kScanPgUp, kShift, 'x', 253, 255, 60, 60},
                      KeyCase{"ShiftPgUpAt255Stays", kScanPgUp, kShift, 'x', 255, 255, 60, 60},
                      KeyCase{"ShiftPgDn", kScanPgDn, kShift, 'x', 100, 95, 60, 60},
                      KeyCase{"ShiftPgDnBelowZeroIsZero", kScanPgDn, kShift, 'x', 3, 0, 60, 60},
                      KeyCase{"ShiftPgDnAbove255IsZero", kScanPgDn, kShift, 'x', 300, 0, 60, 60},
                      KeyCase{"ShiftUp", kScanUp, kShift, 'x', 100, 100, 60, 61},
                      KeyCase{"ShiftUpAt999Stays", kScanUp, kShift, 'x', 100, 100, 999, 999},
                      KeyCase{"ShiftDown", kScanDown, kShift, 'x', 100, 100, 60, 59},
                      KeyCase{"ShiftDownAtZeroStays", kScanDown, kShift, 'x', 100, 100, 0, 0},
                      KeyCase{"ShiftRightCaps", kScanRight, kShift, 'x', 100, 100, 997, 999},
                      KeyCase{"ShiftLeftAt3IsZero", kScanLeft, kShift, 'x', 100, 100, 3, 0},
                      KeyCase{"PgUpWithoutShiftIsTheDoors", kScanPgUp, kNone, 0xC9, 100, 100, 60,
                              60},
                      KeyCase{"UpWithoutShiftIsTheDoors", kScanUp, kNone, 0xC8, 100, 100, 60, 60},
                      KeyCase{"AltPgUpIsNotShift", kScanPgUp, kAlt, 0xC9, 100, 100, 60, 60},
                      KeyCase{"ShiftF5IsTheDoors", kScanShiftF5, kShift, 0xD8, 100, 100, 60, 60},
                      KeyCase{"AltZIsTheDoors", kScanZ, kAlt, 0xAC, 100, 100, 60, 60},
                      KeyCase{"F5ShowsAPage", kScanF5, kNone, 'x', 100, 100, 60, 60},
                      KeyCase{"ShiftHomeRingsTheCaller", kScanHome, kShift, 'x', 100, 100, 60, 60}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SysopKeysTest, FunctionKeysSelectPagesAndF10RemovesTheBar) {
  for (int page = 1; page <= 9; ++page) {
    // F1 to F9 have consecutive scan codes: page 9 is 0x3B + 8 = 0x43. F10 is the next one, 0x44,
    // and is pressed separately below.
    Press(uint8_t(kScanF1 + page - 1), kNone);
    PressChar('x');
    ASSERT_EQ(ReadOneKey(), 'x');
    EXPECT_EQ(statusBar.currentPage, page);
    // The page text carries '^' marks that do not appear on the screen, so they are dropped before
    // comparing. Padding to 80 columns also proves that nothing of the previous page is left at
    // the end of the row.
    rt::CountedString line = StatusPageLine(uint8_t(page), 1);
    std::string shown;
    for (int i = 0; i < line.len; ++i)
      if (line[i] != '^') shown += char(line[i]);
    shown.resize(80, ' ');
    EXPECT_EQ(Row(1), shown) << "page " << page;
  }
  EXPECT_EQ(Row(2).substr(0, 2), "\xC4\xC4");
  Press(kScanF10, kNone);
  PressChar('x');
  ASSERT_EQ(ReadOneKey(), 'x');
  EXPECT_FALSE(statusBar.barShown);
  EXPECT_EQ(Row(1), std::string(80, ' '));
}

TEST_F(SysopKeysTest, Page2ValuesAreRedrawnInPlaceWithAClick) {
  ShowStatusPage(2);
  Press(kScanPgUp, kShift);
  Press(kScanUp, kShift);
  PressChar('x');
  ASSERT_EQ(ReadOneKey(), 'x');
  // Level 100 becomes 105 and 60 minutes become 61, right-aligned in three places. Column 6,
  // counted from 0, is the first digit after the bracket, so the attribute check below looks at
  // the value and not at its label.
  EXPECT_EQ(Row(1).substr(0, 10), " LvL [105]");
  EXPECT_EQ(Row(2).substr(0, 10), " Min [ 61]");
  EXPECT_EQ(pc::VideoAttr(0, 6), 0x74);
  EXPECT_EQ(Clicks(), 2);
}

// Pressing the key twice covers both directions: the flag, the mark in column 77 and its attribute
// must all return to their unset state, with one click for each press.
TEST_F(SysopKeysTest, ShiftInsertTogglesVipAndItsMark) {
  ShowStatusPage(1);
  Press(kScanIns, kShift);
  PressChar('x');
  ASSERT_EQ(ReadOneKey(), 'x');
  EXPECT_EQ(dropFile.vipFlag, 1);
  EXPECT_EQ(Row(1)[77], '\x04');
  EXPECT_EQ(pc::VideoAttr(0, 77), 0xFA);
  Press(kScanIns, kShift);
  PressChar('x');
  ASSERT_EQ(ReadOneKey(), 'x');
  EXPECT_EQ(dropFile.vipFlag, 0);
  EXPECT_EQ(Row(1)[77], ' ');
  EXPECT_EQ(pc::VideoAttr(0, 77), 0x70);
  EXPECT_EQ(Clicks(), 2);
}

TEST_F(SysopKeysTest, ShiftDeleteSweepsAndMarksTheKillFlag) {
  // Two seconds of sweep at a test's pace: the delays measured on a fast clock.
  pc::StartClockAt(pc::ClockNow(), 60);
  // Must follow the change of clock speed. A calibration made before it would have measured delays
  // against the other speed, and the sweep would not keep its length.
  CalibrateDelay();
  ShowStatusPage(2);
  Press(kScanDel, kShift);
  PressChar('x');
  ASSERT_EQ(ReadOneKey(), 'x');
  EXPECT_EQ(dropFile.killUserFlag, 1);
  EXPECT_EQ(Row(2)[61], '\x04');
  EXPECT_EQ(pc::VideoAttr(1, 61), 0xFC);
  // Setting sweeps down from 4000 Hz to 2000 Hz, then silence.
  std::vector<pc::SpeakerEvent> events = pc::SpeakerEvents();
  // Stops the test here if the sweep is missing, since front() and size() - 2 below need events to
  // index.
  ASSERT_GT(events.size(), 100u);
  EXPECT_NEAR(events.front().hz, 4000, 5);
  // The last event is the Off, so the final tone is the one before it.
  EXPECT_NEAR(events[events.size() - 2].hz, 2000, 5);
  EXPECT_EQ(events.back().kind, pc::SpeakerEventKind::Off);
  // Without this, front() below would still be the first tone of the setting sweep. Clearing the
  // flag sweeps the other way, from 2000 Hz up to 4000 Hz.
  pc::ClearSpeakerEvents();
  Press(kScanDel, kShift);
  PressChar('x');
  ASSERT_EQ(ReadOneKey(), 'x');
  EXPECT_EQ(dropFile.killUserFlag, 0);
  EXPECT_EQ(Row(2)[61], ' ');
  events = pc::SpeakerEvents();
  EXPECT_NEAR(events.front().hz, 2000, 5);
  EXPECT_NEAR(events[events.size() - 2].hz, 4000, 5);
}

TEST_F(SysopKeysTest, ShiftHomeSendsABelAndRingsTheLocalBell) {
  ConnectCaller();
  Press(kScanHome, kShift);
  PressChar('x');
  ASSERT_EQ(ReadOneKey(), 'x');
  EXPECT_EQ(Sent(), "\a");
  int bells = 0;
  for (const pc::SpeakerEvent& e : pc::SpeakerEvents())
    bells += e.kind == pc::SpeakerEventKind::Bell;
  EXPECT_EQ(bells, 1);
}

// The key is still used up in quiet mode, as the 'x' shows; only the bell is suppressed, on the
// caller's side as well as locally.
TEST_F(SysopKeysTest, ShiftHomeInQuietModeRingsNothing) {
  ConnectCaller();
  session.quietMode = true;
  Press(kScanHome, kShift);
  PressChar('x');
  ASSERT_EQ(ReadOneKey(), 'x');
  EXPECT_EQ(Sent(), "");
  EXPECT_TRUE(pc::SpeakerEvents().empty());
}

TEST_F(SysopKeysTest, ShiftEndSwitchesTo50LinesAndBack) {
  ShowStatusPage(3);
  Press(kScanEnd, kShift);
  PressChar('x');
  ASSERT_EQ(ReadOneKey(), 'x');
  EXPECT_EQ(pc::VideoRows(), 50);
  // The high byte of WindMin and WindMax is the row counted from 0. The window starts at row 3,
  // below the two rows of the bar, and its lower edge has to follow the new screen height.
  EXPECT_EQ((rt::WindMin >> 8) + 1, 3);
  EXPECT_EQ((rt::WindMax >> 8) + 1, 50);
  EXPECT_EQ(Row(1).substr(0, 9), " UL Week ");
  Press(kScanEnd, kShift);
  PressChar('x');
  ASSERT_EQ(ReadOneKey(), 'x');
  EXPECT_EQ(pc::VideoRows(), 25);
  EXPECT_EQ((rt::WindMax >> 8) + 1, 25);
}

TEST_F(SysopKeysTest, AltSClearsBothScreens) {
  ConnectCaller();
  // The clear sequence goes only to a caller with ANSI, so the flag has to be set for anything to
  // be sent.
  session.ansiEnabled = true;
  rt::GotoXY(1, 10);
  rt::CrtWrite("old text");
  Press(kScanS, kAlt);
  PressChar('x');
  ASSERT_EQ(ReadOneKey(), 'x');
  EXPECT_EQ(Sent(), "\x1b[2J\x1b[H");
  EXPECT_FALSE(ScreenHas("old text"));
}

TEST_F(SysopKeysTest, AltGSendsEightToTwentyTwoPrintableBytes) {
  ConnectCaller();
  for (int round = 0; round < 5; ++round) {
    // Forgets the previous round, so the size checked below is that of one burst. Only bounds are
    // checked, not a fixed text.
    ForgetSent();
    Press(kScanG, kAlt);
    PressChar('x');
    ASSERT_EQ(ReadOneKey(), 'x');
    std::string sent = Sent();
    EXPECT_GE(sent.size(), 8u);
    EXPECT_LE(sent.size(), 22u);
    for (char ch : sent) {
      // The cast matters: where char is signed, bytes above 127 would compare as negative and fail
      // the lower bound.
      EXPECT_GE(uint8_t(ch), 33);
      EXPECT_LE(uint8_t(ch), 254);
    }
  }
}

TEST_F(SysopKeysTest, AltHHangsUpAndEndsWithZero) {
  ConnectCaller();
  pc::StartClockAt(pc::ClockNow(), 60);  // the hang-up waits ticks
  Press(kScanH, kAlt);
  // No 'x' is queued, because the program ends inside the read and nothing after it would be
  // fetched.
  EXPECT_EQ(ReadOneKey(), -1);
  EXPECT_EQ(level, 0);
}

// A character typed at the local keyboard is a character, whatever code it shares
// with a hot key: CP437 letters of German, French and Spanish sysops, box characters,
// with Shift held or not. Each goes to the door as itself and nothing else happens.
struct TypedCase {
  const char* name;
  uint8_t ascii;
  uint8_t shift;
};

class TypedLetterTest : public SysopKeysTest, public ::testing::WithParamInterface<TypedCase> {};

// The letter is pushed with scan code 0, which is all that tells it from the hot key whose code
// has the same value.
TEST_P(TypedLetterTest, IsTheDoorsKey) {
  ConnectCaller();
  ShowStatusPage(3);
  std::string screenBefore = Screen();
  Press(0, GetParam().shift, GetParam().ascii);
  PressChar('x');  // what a wait that took the letter for a hot key would return
  EXPECT_EQ(ReadOneKey(), GetParam().ascii);
  EXPECT_EQ(level, 0);
  ExpectNoHotKeyActed(screenBefore);
}

// Each code is a hot key's scan code plus 0x80: 0x94 is T (0x14), 0xBB is F1 (0x3B). The
// Shift+PgUp and Shift+Up codes are typed with Shift held, the state in which a mix-up would act.
INSTANTIATE_TEST_SUITE_P(Letters, TypedLetterTest,
                         ::testing::Values(TypedCase{"oUmlautIsNotAltT", 0x94, kNone},
                                           TypedCase{"EAcuteIsNotAltQ", 0x90, kNone},
                                           TypedCase{"nTildeIsNotAltJ", 0xA4, kNone},
                                           TypedCase{"uAcuteIsNotAltH", 0xA3, kNone},
                                           TypedCase{"ordinalIsNotAltL", 0xA6, kNone},
                                           TypedCase{"guillemetIsNotAltC", 0xAE, kShift},
                                           TypedCase{"boxCornerIsNotF1", 0xBB, kNone},
                                           TypedCase{"boxCornerIsNotShiftPgUp", 0xC9, kShift},
                                           TypedCase{"boxLineIsNotShiftUp", 0xC8, kShift}),
                         [](const auto& info) { return std::string(info.param.name); });

// Whatever the caller sends, the bytes are keys for the door and never the sysop's:
// terminal sequences for the function and Alt keys, DOS-style extended pairs, even
// the hot keys' own codes as bytes, with the sysop holding Shift or not.
struct CallerBytesCase {
  const char* name;
  // A std::string and not a C string, because the DOS pairs contain zero bytes; that case passes
  // its length of 8 explicitly.
  std::string bytes;
  bool sysopHoldsShift;
};

class CallerBytesTest : public SysopKeysTest,
                        public ::testing::WithParamInterface<CallerBytesCase> {};

TEST_P(CallerBytesTest, NeverTriggerAHotKey) {
  ConnectCaller();
  ShowStatusPage(3);
  std::string screenBefore = Screen();
  // Caller bytes bring no shift state with them, so the held key is written straight into the BIOS
  // shift flags.
  if (GetParam().sysopHoldsShift) pc::PokeB(pc::bda::kSeg, pc::bda::kShiftFlags, pc::kShiftLeft);
  Type(GetParam().bytes + "!");
  // Static for the lambda without captures, and shared by all parameter runs, hence the reset to
  // 0.
  static int reads;
  reads = 0;
  // Reads until the '!' that ends the input. The longest sequence has 16 bytes, so reaching 64
  // reads means the '!' never came through as a key.
  level = RunInProgram(
      [] {
        while (reads < 64 && DoorReadKey() != '!') ++reads;
      },
      false);
  EXPECT_EQ(level, 0);
  EXPECT_LT(reads, 64);
  ExpectNoHotKeyActed(screenBefore);
}

// The AltLetters literal is split after the first \x1b because 'c' is a hex digit and would
// otherwise be taken into the escape.
INSTANTIATE_TEST_SUITE_P(
    Sequences, CallerBytesTest,
    ::testing::Values(
        CallerBytesCase{"F1Vt", "\x1b[11~", false}, CallerBytesCase{"F1Xterm", "\x1bOP", false},
        CallerBytesCase{"F10", "\x1b[21~", false}, CallerBytesCase{"ShiftUp", "\x1b[1;2A", true},
        CallerBytesCase{"CursorUpWithShiftHeld", "\x1b[A", true},
        CallerBytesCase{"ShiftPgUp", "\x1b[5;2~", true},
        CallerBytesCase{"ShiftInsert", "\x1b[2;2~", true},
        CallerBytesCase{"ShiftDelete", "\x1b[3;2~", true},
        CallerBytesCase{"ShiftEnd", "\x1b[1;2F", true},
        CallerBytesCase{"AltLetters",
                        "\x1b"
                        "c\x1bq\x1bh\x1bl\x1bj\x1bt\x1bg\x1bs",
                        false},
        CallerBytesCase{"DosExtendedPairs", std::string("\0\x3b\0\x10\0\x23\0\x26", 8), false},
        CallerBytesCase{"HotKeyCodesAsBytes",
                        "\xBB\xC4\xAE\x90\xA3\xA6\xA4\x94\xA2\x9F\xD2\xD3\xC9\xC8\xCF\xC7", true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velkan
