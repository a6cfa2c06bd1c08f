/*
 * Checks how the modem state record is created and freed, and how a hang-up by DTR looks on the
 * wire, with a plain scripted line in place of a modem. The fixture opens one port on a simulated
 * UART and raises both modem lines; the tests then build a state on that port. A state has to be
 * freed before the port under it is closed. Outcomes are read from LastPortError, the free heap
 * and the log of DTR changes.
 */
#include "comm/modem_state.h"

#include <gtest/gtest.h>

#include "tests/support/serial_machine.h"

namespace {

using namespace velkan;
using serial_test::SerialMachine;

// Keeps every change of DTR with the BIOS tick at which it came.
class WatchedLine : public pc::ScriptedLine {
 public:
  struct Change {
    bool dtr;
    int32_t tick;
  };
  // A call that leaves DTR as it was, such as one for RTS, adds no entry; the first call after the
  // log is emptied is always kept. The tick comes from the BIOS counter at 46Ch.
  void SetOutputs(bool dtr, bool rts) override {
    if (changes.empty() || changes.back().dtr != dtr)
      changes.push_back({dtr, int32_t(pc::RawL(0x46C))});
    pc::ScriptedLine::SetOutputs(dtr, rts);
  }
  std::vector<Change> changes;
};

class ModemStateTest : public SerialMachine {
 protected:
  void SetUp() override {
    SerialMachine::SetUp();
    uart = pc::CreateUart(pc::UartModel::u16550a, serial_test::kCom1, pc::PicIrqLine(4), &line);
    ProgramLine(serial_test::kCom1, 1, 0x03);
    OpenPort(port, 0, 100, 100);
    ASSERT_EQ(LastPortError, 0);
    SetModemLines(port, true, true);
  }
  // The port goes before the UART that it drives. The line is a member, so it outlives both.
  void TearDown() override {
    ClosePort(port);
    pc::DestroyUart(uart);
    SerialMachine::TearDown();
  }
  WatchedLine line;
  pc::Uart* uart = nullptr;
  ComPort port;
};

TEST_F(ModemStateTest, ANewStateHasItsStartingValues) {
  // Starts from a pointer that is not nil, so the result must come from CreateModemState.
  pc::FarPtr state = pc::FarPtr(1, 2);
  CreateModemState(state, port);
  ASSERT_EQ(LastPortError, 0);
  ASSERT_FALSE(state.IsNil());
  const ModemState& m = *ModemRec(state);
  EXPECT_EQ(pc::FarPtr(m.port), port);
  EXPECT_TRUE(m.commandText.Empty());
  EXPECT_FALSE(m.verboseResponses);
  EXPECT_TRUE(m.waitForResponse);
  EXPECT_EQ(m.responseEnd, 0x0D);
  EXPECT_EQ(m.lineEnd, 0x0A);
  EXPECT_EQ(m.speedEnd, '/');
  EXPECT_EQ(+m.shortTimeout, 182);
  EXPECT_EQ(+m.longTimeout, 1092);
  EXPECT_EQ(+m.commandDelay, 2);
  EXPECT_EQ(m.commandPrefix.len, 2);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(m.commandPrefix.data), 2), "AT");
  EXPECT_EQ(m.commandTerminator, 0x0D);
  EXPECT_EQ(+m.commandFlags, 0);
  EXPECT_TRUE(m.lastResponse.Empty());
  EXPECT_EQ(+m.lastNumericCode, -1);
  EXPECT_EQ(m.errorCorrectionMarker.len, 0);
  EXPECT_FALSE(m.errorCorrected);
  EXPECT_EQ(+m.connectSpeed, 0);
  uint32_t before = rt::MemAvail();
  FreeModemState(state);
  EXPECT_TRUE(state.IsNil());
  EXPECT_GT(rt::MemAvail(), before);
  before = rt::MemAvail();
  FreeModemState(state);
  EXPECT_EQ(rt::MemAvail(), before) << "a second free does nothing";
}

TEST_F(ModemStateTest, NoMemoryLeavesNoState) {
  std::vector<pc::FarPtr> blocks;
  // Uses up the heap in blocks of 256 bytes until GetMem answers nil, so the state record finds no
  // room.
  for (pc::FarPtr p; !(p = rt::GetMem(256)).IsNil();) blocks.push_back(p);
  pc::FarPtr state = pc::FarPtr(1, 2);
  CreateModemState(state, port);
  EXPECT_EQ(LastPortError, errNoMemory);
  EXPECT_TRUE(state.IsNil());
}

TEST_F(ModemStateTest, TheDtrHangUpDropsDtrForEightTicks) {
  pc::FarPtr state;
  CreateModemState(state, port);
  ModemRec(state)->connectSpeed = 28800;
  // SetUp has already raised DTR; emptying the log leaves exactly the drop and the rise of the
  // hang-up to count.
  line.changes.clear();
  line.TakeTransmitted();
  ModemHangUp(state, 0, true);
  EXPECT_EQ(LastPortError, 0);
  ASSERT_EQ(line.changes.size(), 2u);
  EXPECT_FALSE(line.changes[0].dtr);
  EXPECT_TRUE(line.changes[1].dtr);
  EXPECT_GE(line.changes[1].tick - line.changes[0].tick, DtrHangUpTicks);
  EXPECT_TRUE(line.Rts()) << "RTS is left alone";
  EXPECT_TRUE(line.Transmitted().empty()) << "nothing is sent";
  EXPECT_EQ(+ModemRec(state)->connectSpeed, 0);
  FreeModemState(state);
}

}  // namespace
