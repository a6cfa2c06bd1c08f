// The door's key read: the caller's whole ESC sequences as key codes with nothing left as
// text, keys typed ahead kept, CR LF as one Enter, and the time-out.
#include "kit/input/key_sequences.h"

#include <gtest/gtest.h>

#include "pc/clock.h"
#include "pc/keyboard.h"
#include "tests/kit/session/session_fixture.h"
#include "tests/support/case_names.h"

namespace velkan {
namespace {

class DoorKeyTest : public SessionTest {
 protected:
  // n keys through DoorGetKey inside the program; the ErrorLevel must be 0.
  std::vector<uint8_t> GetKeys(int n) {
    std::vector<uint8_t> keys;
    int level = RunInProgram(
        [&] {
          for (int i = 0; i < n; ++i) keys.push_back(DoorGetKey());
        },
        false);
    EXPECT_EQ(level, 0);
    return keys;
  }
};

struct SequenceCase {
  const char* typed;
  uint8_t key;
};
void PrintTo(const SequenceCase& c, std::ostream* os) {
  *os << ::testing::PrintToString(std::string(c.typed));
}

class CallerKeySequenceTest : public DoorKeyTest,
                              public ::testing::WithParamInterface<SequenceCase> {};

// Each sequence is followed by a letter: it must come next, with nothing of the sequence
// before it (an unknown sequence gives no key at all).
TEST_P(CallerKeySequenceTest, BecomesOneKeyAndLeavesNothing) {
  ConnectCaller();
  Type(std::string(GetParam().typed) + "z");
  std::vector<uint8_t> expected{'z'};
  if (GetParam().key != 0) expected.insert(expected.begin(), GetParam().key);
  EXPECT_EQ(GetKeys(int(expected.size())), expected);
  EXPECT_EQ(BytesWaiting(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Sequences, CallerKeySequenceTest,
    ::testing::Values(SequenceCase{"\x1b[A", keyUp}, SequenceCase{"\x1b[B", keyDown},
                      SequenceCase{"\x1b[C", keyRight}, SequenceCase{"\x1b[D", keyLeft},
                      SequenceCase{"\x1b[H", keyHome}, SequenceCase{"\x1b[F", keyEnd},
                      SequenceCase{"\x1b[K", keyEnd}, SequenceCase{"\x1b[1~", keyHome},
                      SequenceCase{"\x1b[2~", keyInsert}, SequenceCase{"\x1b[3~", keyDelete},
                      SequenceCase{"\x1b[4~", keyEnd}, SequenceCase{"\x1b[5~", keyPgUp},
                      SequenceCase{"\x1b[6~", keyPgDn}, SequenceCase{"\x1b[7~", keyHome},
                      SequenceCase{"\x1b[8~", keyEnd}, SequenceCase{"\x1b[11~", keyF1},
                      SequenceCase{"\x1b[15~", keyF5}, SequenceCase{"\x1b[17~", keyF6},
                      SequenceCase{"\x1b[21~", keyF10}, SequenceCase{"\x1b[23~", keyF11},
                      SequenceCase{"\x1b[24~", keyF12}, SequenceCase{"\x1b[3;5~", keyDelete},
                      SequenceCase{"\x1b[1;5C", keyRight}, SequenceCase{"\x1b[1;2P", keyF1},
                      SequenceCase{"\x1b[Z", keyShiftTab}, SequenceCase{"\x1b[[A", keyF1},
                      SequenceCase{"\x1b[[E", keyF5}, SequenceCase{"\x1bOP", keyF1},
                      SequenceCase{"\x1bOQ", keyF2}, SequenceCase{"\x1bOR", keyF3},
                      SequenceCase{"\x1bOS", keyF4}, SequenceCase{"\x1bOA", keyUp},
                      SequenceCase{"\x1bOH", keyHome}, SequenceCase{"\x1bOF", keyEnd},
                      SequenceCase{"\x1bOM", keyEnter}, SequenceCase{"\x1bOp", '0'},
                      SequenceCase{"\x1bOy", '9'}, SequenceCase{"\x1bOk", '+'},
                      SequenceCase{"\x1bOn", '.'}, SequenceCase{"\x1bO5P", keyF1},
                      // Unknown ones are dropped whole: the letter after them comes first.
                      SequenceCase{"\x1b[99~", 0}, SequenceCase{"\x1b[?1;2c", 0},
                      SequenceCase{"\x1bO!", 0}),
    testsupport::PrintedName{});

TEST_F(DoorKeyTest, EscapeThenALetterGivesBothInTheirOrder) {
  ConnectCaller();
  Type("\x1bx");
  std::vector<uint8_t> keys = GetKeys(2);
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[0], keyEscape);
  EXPECT_EQ(keys[1], 'x');
}

TEST_F(DoorKeyTest, LoneEscapeIsTheEscapeKey) {
  ConnectCaller();
  Type("\x1b");
  EXPECT_EQ(GetKeys(1), std::vector<uint8_t>{keyEscape});
}

TEST_F(DoorKeyTest, LocalTypeAheadIsKept) {
  ConnectCaller();  // bounds the wait should keys go missing
  pc::PushKey('a', 0x1E);
  pc::PushKey('b', 0x30);
  pc::PushKey('c', 0x2E);
  EXPECT_EQ(GetKeys(3), (std::vector<uint8_t>{'a', 'b', 'c'}));
}

TEST_F(DoorKeyTest, LocalExtendedKeysGiveTheirCodes) {
  ConnectCaller();       // bounds the wait should keys go missing
  pc::PushKey(0, 0x53);  // Del
  pc::PushKey(0, 0x85);  // F11
  EXPECT_EQ(GetKeys(2), (std::vector<uint8_t>{keyDelete, keyF11}));
}

TEST_F(DoorKeyTest, CallerCrLfIsOneEnter) {
  ConnectCaller();
  Type("a\r\nb\rc");
  EXPECT_EQ(GetKeys(5), (std::vector<uint8_t>{'a', '\r', 'b', '\r', 'c'}));
}

TEST_F(DoorKeyTest, TimeOutGivesZeroAfterItsTime) {
  ConnectCaller();
  pc::StartClockAt(pc::ClockNow(), 20);
  int64_t before = pc::ClockMicros();
  uint8_t key = 1;
  EXPECT_EQ(RunInProgram([&] { key = DoorGetKeyWithin(2000); }, false), 0);
  EXPECT_EQ(key, 0);
  EXPECT_GE(pc::ClockMicros() - before, 2000 * 1000);
}

TEST_F(DoorKeyTest, KeyBeforeTheTimeOutIsReturned) {
  ConnectCaller();
  Type("\x1b[3~");
  uint8_t key = 0;
  EXPECT_EQ(RunInProgram([&] { key = DoorGetKeyWithin(60000); }, false), 0);
  EXPECT_EQ(key, keyDelete);
}

TEST_F(DoorKeyTest, LostCarrierEndsTheReadWithNinetyNine) {
  ConnectCaller();
  DropCarrier();
  EXPECT_EQ(RunInProgram([] { DoorGetKeyWithin(60000); }, false), 99);
}

}  // namespace
}  // namespace velkan
