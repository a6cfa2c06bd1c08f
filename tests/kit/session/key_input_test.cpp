/*
 * Checks the door's key reading: the minutes left in a call, the folding of extended scan codes
 * into one byte, and DoorReadKey with keys from the sysop's keyboard and the caller's line. The
 * wait tests run DoorReadKey as a program on the simulated machine, because it can end that
 * program instead of returning. They look at the key, the exit level, the bytes sent and what is
 * left unread. Most set fields of the shared session first, since these decide whether carrier,
 * time limit and port are watched.
 */
#include "kit/session/key_input.h"

#include <gtest/gtest.h>

#include "pc/bios_data.h"
#include "pc/clock.h"
#include "pc/keyboard.h"
#include "tests/kit/session/session_fixture.h"
#include "tests/support/case_names.h"

namespace velkan {
namespace {

struct MinutesCase {
  uint16_t startHour, startMinute;
  int16_t limit;
  uint16_t hour, minute;
  int16_t expected;
};
void PrintTo(const MinutesCase& c, std::ostream* os) {
  *os << c.limit << " min from " << c.startHour << ":" << c.startMinute << " at " << c.hour << ":"
      << c.minute;
}

class MinutesLeftTest : public ::testing::TestWithParam<MinutesCase> {};

// The result is the limit minus the whole minutes since the start, and it may go below zero. Past
// midnight the day wraps: 22:30 to 0:10 is 90 + 10 = 100 minutes, which leaves 20 of 120.
TEST_P(MinutesLeftTest, CountsFromTheStartOfTheCall) {
  const MinutesCase& c = GetParam();
  // This test has no session fixture, so it clears what earlier tests may have left in the global.
  session = DoorSession{};
  session.callStartTime = {c.startHour, c.startMinute, 0, 0};
  session.timeLimitMinutes = c.limit;
  EXPECT_EQ(MinutesLeftAt(c.hour, c.minute), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Calls, MinutesLeftTest,
    ::testing::Values(MinutesCase{10, 0, 30, 10, 0, 30},    // just begun
                      MinutesCase{10, 0, 30, 10, 29, 1},    // seconds are not counted
                      MinutesCase{10, 0, 30, 10, 30, 0},    // time's up
                      MinutesCase{10, 0, 30, 11, 0, -30},   // overrun
                      MinutesCase{23, 50, 20, 0, 5, 5},     // past midnight from hour 23
                      MinutesCase{22, 30, 120, 0, 10, 20},  // past midnight from earlier
                      MinutesCase{20, 0, 300, 1, 0, 0}, MinutesCase{9, 15, 60, 9, 15, 60}),
    testsupport::PrintedName{});

struct ScanCase {
  uint8_t scan, code;
};
void PrintTo(const ScanCase& c, std::ostream* os) {
  *os << "scan " << int(c.scan);
}

class ExtendedKeyTest : public ::testing::TestWithParam<ScanCase> {};

// The listed keys up to 7Fh gain 80h, so Up goes from 48h to C8h. From 80h to 8Ch that sum would
// overflow a byte, so 6 is added instead: F11 goes from 85h to 8Bh. Values between the groups,
// such as 4Ah, come back unchanged.
TEST_P(ExtendedKeyTest, FoldsScanCodes) {
  EXPECT_EQ(ExtendedKeyCode(GetParam().scan), GetParam().code);
}

INSTANTIATE_TEST_SUITE_P(Keys, ExtendedKeyTest,
                         ::testing::Values(ScanCase{0x0F, 0x8F},  // Shift-Tab
                                           ScanCase{0x10, 0x90},  // Alt-Q
                                           ScanCase{0x2E, 0xAE},  // Alt-C
                                           ScanCase{0x3B, 0xBB},  // F1
                                           ScanCase{0x44, 0xC4},  // F10
                                           ScanCase{0x47, 0xC7},  // Home
                                           ScanCase{0x48, 0xC8},  // Up
                                           ScanCase{0x4B, 0xCB},  // Left
                                           ScanCase{0x4D, 0xCD},  // Right
                                           ScanCase{0x50, 0xD0},  // Down
                                           ScanCase{0x53, 0xD3},  // Del
                                           ScanCase{0x5B, 0xDB},  // Shift-F8... and on up to 7Fh
                                           ScanCase{0x7F, 0xFF}, ScanCase{0x80, 0x86},  // Alt-9
                                           ScanCase{0x85, 0x8B},                        // F11
                                           ScanCase{0x8C, 0x92},                        // Alt-F12
                                           ScanCase{0x01, 0x01},  // not folded
                                           ScanCase{0x1A, 0x1A}, ScanCase{0x4A, 0x4A},
                                           ScanCase{0x4C, 0x4C}, ScanCase{0x4E, 0x4E},
                                           ScanCase{0x8D, 0x8D}),
                         testsupport::PrintedName{});

class KeyWaitTest : public SessionTest {
 protected:
  // Level 0 alone does not prove that a key came, because an expired call also ends with 0. In
  // that case key keeps its starting 0, so the tests must compare the key as well.
  uint8_t ReadOneKey() {
    uint8_t key = 0;
    int level = RunInProgram([&] { key = DoorReadKey(); }, false);
    EXPECT_EQ(level, 0);
    return key;
  }
};

TEST_F(KeyWaitTest, LocalKeyIsReturnedAndTypeAheadDiscarded) {
  pc::PushKey('x', 0x2D);
  pc::PushKey('y', 0x15);
  EXPECT_EQ(ReadOneKey(), 'x');
  // The y typed ahead is thrown away once x has been taken.
  EXPECT_EQ(pc::KeysQueued(), 0);
  EXPECT_FALSE(session.lastKeyRemote);
}

TEST_F(KeyWaitTest, LocalExtendedKeyGivesItsCode) {
  // An ASCII byte of zero marks an extended key; the scan code then decides the result.
  pc::PushKey(0, 0x48);
  EXPECT_EQ(ReadOneKey(), keyUp);
}

TEST_F(KeyWaitTest, LocalEscapeIsNotTakenForASequence) {
  ConnectCaller();
  // These bytes would complete a cursor sequence if the ESC had come from the caller. The two
  // bytes still waiting show that a local ESC does not look at the port.
  Type("[A");
  pc::PushKey(0x1B, 0x01);
  EXPECT_EQ(ReadOneKey(), 0x1B);
  EXPECT_EQ(BytesWaiting(), 2u);
}

struct SequenceCase {
  const char* typed;
  uint8_t key;
  size_t left;  // bytes still waiting afterwards
};
void PrintTo(const SequenceCase& c, std::ostream* os) {
  *os << ::testing::PrintToString(std::string(c.typed));
}

class CallerSequenceTest : public KeyWaitTest,
                           public ::testing::WithParamInterface<SequenceCase> {};

// The final letter works in either case. When ESC or ESC [ is followed by something that is no
// cursor letter, the prefix is dropped and that character becomes the key. Reading stops at the
// end of the sequence, so the z after ESC [ A stays for the next call.
TEST_P(CallerSequenceTest, CursorSequencesBecomeKeyCodes) {
  ConnectCaller();
  Type(GetParam().typed);
  EXPECT_EQ(ReadOneKey(), GetParam().key);
  EXPECT_TRUE(session.lastKeyRemote);
  EXPECT_EQ(BytesWaiting(), GetParam().left);
}

INSTANTIATE_TEST_SUITE_P(
    Sequences, CallerSequenceTest,
    ::testing::Values(SequenceCase{"\x1b", 0x1B, 0}, SequenceCase{"\x1bx", 'x', 0},
                      SequenceCase{"\x1b[x", 'x', 0}, SequenceCase{"\x1b[a", keyUp, 0},
                      SequenceCase{"\x1b[A", keyUp, 0}, SequenceCase{"\x1b[B", keyDown, 0},
                      SequenceCase{"\x1b[C", keyRight, 0}, SequenceCase{"\x1b[D", keyLeft, 0},
                      SequenceCase{"\x1b[H", keyHome, 0}, SequenceCase{"\x1b[K", keyEnd, 0},
                      SequenceCase{"\x1b[Az", keyUp, 1}, SequenceCase{"q", 'q', 0}),
    testsupport::PrintedName{});

TEST_F(KeyWaitTest, CursorSequenceKeepsLocalTypeAhead) {
  ConnectCaller();
  Type("\x1b[A");
  // The sysop types as the door takes the caller's last byte from the port.
  onTake = [](uint8_t c) {
    // Pushing the key at the last byte, and not before the wait, ensures that it is not in the
    // buffer when reading starts. It has to survive, because a cursor sequence does not flush the
    // keyboard.
    if (c == 'A') pc::PushKey('z', 0x2C);
  };
  EXPECT_EQ(ReadOneKey(), keyUp);
  EXPECT_EQ(pc::KeysQueued(), 1);
}

// The counterpart of the test above: after an ordinary key from the caller the sysop's type-ahead
// is flushed.
TEST_F(KeyWaitTest, OtherCallerKeysDiscardLocalTypeAhead) {
  ConnectCaller();
  Type("q");
  onTake = [](uint8_t) { pc::PushKey('z', 0x2C); };
  EXPECT_EQ(ReadOneKey(), 'q');
  pc::SyncKeyboard();
  EXPECT_EQ(pc::KeysQueued(), 0);
}

TEST_F(KeyWaitTest, CallerNulIsNotAKey) {
  ConnectCaller();
  // The length is given because the string would otherwise end at its leading NUL.
  Type(std::string("\0k", 2));
  EXPECT_EQ(ReadOneKey(), 'k');
}

TEST_F(KeyWaitTest, LocalModeDoesNotReadThePort) {
  ConnectCaller();
  session.localMode = true;
  session.carrierCheck = false;
  Type("r");
  pc::PushKey('l', 0x26);
  EXPECT_EQ(ReadOneKey(), 'l');
  // The caller's r must still be in the port, which shows it was left unread and not merely
  // discarded.
  EXPECT_EQ(BytesWaiting(), 1u);
}

TEST_F(KeyWaitTest, LostCarrierEndsWithNinetyNine) {
  ConnectCaller();
  DropCarrier();
  int level = RunInProgram([] { DoorReadKey(); }, false);
  EXPECT_EQ(level, 99);
  EXPECT_TRUE(ScreenHas("No carrier..., Exiting with error level 99."));
}

TEST_F(KeyWaitTest, HangupSignalEndsALocalWaitWithNinetyNine) {
  // With the carrier check off, the signal alone can account for level 99.
  session.carrierCheck = false;
  HandleHangupSignal();
  int level = RunInProgram([] { DoorReadKey(); }, false);
  EXPECT_EQ(level, 99);
}

TEST_F(KeyWaitTest, TwoMinuteWarningOnTheLineAboveThenTheKey) {
  ConnectCaller();
  session.timeLimitEnforced = true;
  session.timeLimitMinutes = 2;
  // The fixture's clock stands at 9:05, so a call that starts at 9:05 with a limit of 2 has
  // exactly two minutes left.
  session.callStartTime = {9, 5, 0, 0};
  Type("k");
  EXPECT_EQ(ReadOneKey(), 'k');
  EXPECT_TRUE(session.twoMinuteWarningShown);
  std::string w = "Warning: Less then 2 minutes remaining for this call.";
  // The warning must leave the cursor where it was: one line up, two bells that do not move it,
  // the text, one line down, then 53 columns left, the length of the text.
  EXPECT_EQ(Sent(), "\x1b[1A\a\a" + w + "\x1b[1B\x1b[53D");
}

TEST_F(KeyWaitTest, TwoMinuteWarningComesOnlyOnce) {
  ConnectCaller();
  session.timeLimitEnforced = true;
  session.timeLimitMinutes = 2;
  session.callStartTime = {9, 5, 0, 0};
  session.twoMinuteWarningShown = true;
  Type("k");
  EXPECT_EQ(ReadOneKey(), 'k');
  EXPECT_EQ(Sent(), "");
}

TEST_F(KeyWaitTest, ExpiredTimeEndsTheCallWithZero) {
  ConnectCaller();
  session.timeLimitEnforced = true;
  session.timeLimitMinutes = 0;
  session.callStartTime = {9, 5, 0, 0};
  pc::StartClockAt(pc::ClockNow(), 60);  // the hang-up holds DTR low for 8 ticks
  Type("k");
  // The waiting k does not save the call: with no minutes left it ends before the key could count.
  int level = RunInProgram([] { DoorReadKey(); }, false);
  EXPECT_EQ(level, 0);
  EXPECT_NE(Sent().find("\r\nYour time limit has expired, please call back tomorrow."),
            std::string::npos);
}

TEST_F(KeyWaitTest, TimeLongPastTheLimitStillEndsTheCall) {
  ConnectCaller();
  session.timeLimitEnforced = true;
  session.timeLimitMinutes = 10;
  // The count is -55 here, so the check must hold for values below zero and not just for zero
  // itself.
  session.callStartTime = {8, 0, 0, 0};  // an hour ago: 55 minutes over
  pc::StartClockAt(pc::ClockNow(), 60);  // the hang-up holds DTR low for 8 ticks
  Type("k");
  EXPECT_EQ(RunInProgram([] { DoorReadKey(); }, false), 0);
  EXPECT_NE(Sent().find("Your time limit has expired"), std::string::npos);
}

TEST_F(KeyWaitTest, NoTimeMessagesWhenTheLimitIsNotEnforced) {
  ConnectCaller();
  session.timeLimitEnforced = false;
  session.timeLimitMinutes = 0;
  session.callStartTime = {9, 5, 0, 0};
  Type("k");
  EXPECT_EQ(ReadOneKey(), 'k');
  EXPECT_EQ(Sent(), "");
}

TEST_F(KeyWaitTest, InactivityWarnsThenEndsTheCall) {
  ConnectCaller();
  // The clock is about to run fast; an enforced time limit could end the call before the
  // inactivity timeout does.
  session.timeLimitEnforced = false;
  WriteHostFile("TIMEOUT.ASC", "Gone idle\r\n");
  SetFieldText(bbsConfig.displayFileDir, FolderDirectory());
  // At 2000 times normal speed a simulated minute passes in 30 ms.
  pc::StartClockAt(pc::ClockNow(), 2000);
  int level = RunInProgram([] { DoorReadKey(); }, false);
  EXPECT_EQ(level, 0);
  const std::string out = Sent();
  std::string warning = "\x1b[1A\a\aWarning: Inactivity timeout in 60 sec.\x1b[1B\x1b[38D";
  size_t w = out.find(warning);
  ASSERT_NE(w, std::string::npos) << out;
  // Each search starts from the previous hit, so the order is tested too: warning, then the
  // TIMEOUT.ASC text, then the closing line.
  size_t file = out.find("Gone idle", w);
  ASSERT_NE(file, std::string::npos) << out;
  size_t end = out.find("Velkan: Inactivity occured at ", file);
  ASSERT_NE(end, std::string::npos) << out;
  EXPECT_NE(out.find(" on Monday January 2, 1995.", end), std::string::npos) << out;
}

TEST_F(KeyWaitTest, LocalModeStillTimesOut) {
  // No caller is connected, so the carrier check must be off or it could end the wait first; the
  // messages are looked for on the local screen.
  session.carrierCheck = false;
  session.timeLimitEnforced = false;
  pc::StartClockAt(pc::ClockNow(), 2000);
  EXPECT_EQ(RunInProgram([] { DoorReadKey(); }, false), 0);
  EXPECT_TRUE(ScreenHas("Warning: Inactivity timeout in 60 sec."));
  EXPECT_TRUE(ScreenHas("Velkan: Inactivity occured at "));
}

TEST_F(KeyWaitTest, KeyboardFlushSetsHeadToTail) {
  pc::PushKey('a', 0x1E);
  pc::PushKey('b', 0x30);
  FlushKeyboardBuffer();
  // The BIOS buffer is a ring that counts as empty when head equals tail, so the flush need not
  // erase the stored keys.
  EXPECT_EQ(pc::PeekW(pc::bda::kSeg, pc::bda::kKbdHead),
            pc::PeekW(pc::bda::kSeg, pc::bda::kKbdTail));
  EXPECT_FALSE(KeyWaiting());
}

}  // namespace
}  // namespace velkan
