// The caller's ESC sequences over the real UART driver and a scripted line whose bytes
// arrive with gaps, as on a slow line or a telnet packet split in two.
#include <gtest/gtest.h>

#include "kit/session/door_session.h"
#include "kit/session/key_input.h"
#include "pc/keyboard.h"
#include "tests/support/serial_machine.h"

namespace velkan {
namespace {

uint8_t keyRead = 0, secondKey = 0;
pc::ScriptedLine* lateLine = nullptr;
void ReadKeyProgram() {
  keyRead = DoorReadKey();
}
// The next key arrives only once the first has been read, however slowly the loaded
// machine ran the wait: otherwise it could land inside the wait and read as part of it.
void ReadKeyThenLateKeyProgram() {
  keyRead = DoorReadKey();
  lateLine->QueueRx(serial_test::Bytes("x"), 300);
  secondKey = DoorReadKey();
}

class EscapeWaitTest : public serial_test::SerialMachine {
 protected:
  void Open(uint16_t divisor) {
    // The wait is real time: the machine's clock must not run fast here.
    pc::DateTime start;
    start.year = 2024;
    start.hour = 10;
    pc::StartClockAt(start, 1.0);
    pc::InstallKeyboard();
    InitTickTimers();
    line1 = &AddUart(pc::UartModel::u16550a);
    ProgramLine(serial_test::kCom1, divisor, 0x03);
    session = DoorSession{};
    OpenPort(session.callerPort, 0, 256, 256);
    ASSERT_EQ(LastPortError, 0);
    session.localMode = false;
    session.carrierCheck = false;
    session.timeLimitEnforced = false;
  }
  uint8_t ReadKey() {
    keyRead = 0;
    EXPECT_EQ(rt::RunProgram(ReadKeyProgram), 0);
    return keyRead;
  }
};

TEST_F(EscapeWaitTest, WaitCoversThreeCharacterTimesAndNeverLessThan20Ms) {
  struct Case {
    uint16_t divisor;
    uint16_t ms;
  } cases[] = {{1, 20}, {48, 20}, {384, 100}, {1047, 273}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.divisor);
    Open(c.divisor);
    EXPECT_EQ(EscapeSequenceWaitMs(), c.ms);
    ClosePort(session.callerPort);
    TearDown();
    SetUp();
  }
}

TEST_F(EscapeWaitTest, SequenceSplitByAGapStillBecomesTheCursorKey) {
  Open(48);  // 2400 baud
  line1->QueueRx(serial_test::Bytes("\x1b"));
  line1->QueueRx(serial_test::Bytes("[A"), 8);
  EXPECT_EQ(ReadKey(), keyUp);
}

TEST_F(EscapeWaitTest, SlowLineGetsLongerForTheRestOfItsSequence) {
  Open(384);  // 300 baud: a character takes about 33 ms
  line1->QueueRx(serial_test::Bytes("\x1b"));
  line1->QueueRx(serial_test::Bytes("["), 40);
  line1->QueueRx(serial_test::Bytes("B"), 45);
  EXPECT_EQ(ReadKey(), keyDown);
}

TEST_F(EscapeWaitTest, EscapeAloneIsTheEscapeKey) {
  Open(48);
  line1->QueueRx(serial_test::Bytes("\x1b"));
  // A key long after the wait is a key of its own.
  lateLine = line1;
  EXPECT_EQ(rt::RunProgram(ReadKeyThenLateKeyProgram), 0);
  EXPECT_EQ(keyRead, 0x1B);
  EXPECT_EQ(secondKey, 'x');
}

}  // namespace
}  // namespace velkan
