/*
 * Checks attaching serial chips to the machine: a port is found by its number, its base shows in
 * the BIOS data area, and its registers answer there until it is detached. The fixture installs
 * the BIOS and the interrupt controller before a test attaches anything.
 */
#include "pc/com_ports.h"

#include <gtest/gtest.h>

#include "host/host_clock.h"
#include "pc/bios.h"
#include "pc/bios_data.h"
#include "pc/clock.h"
#include "pc/io.h"
#include "pc/machine.h"
#include "pc/memory.h"
#include "pc/pic.h"
#include "pc/scripted_line.h"
#include "pc/uart_regs.h"

namespace {

using namespace pc::uart_regs;

class ComPortsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pc::ResetMachine();
    pc::SetHostClock(&host::TheRealClock());
    pc::InstallBios(pc::MachineKind::kAt);
    pc::InstallPic();
  }
  void TearDown() override {
    // An attached port keeps a pointer to its line, and the lines are members of this fixture, so
    // the ports must go before the fixture does.
    pc::DetachComPorts();
    pc::ResetMachine();
  }
  static uint16_t BiosComBase(int i) {
    // Each entry is a word, so COM3, index 2, lies 4 bytes past the start.
    return pc::PeekW(pc::bda::kSeg, uint16_t(pc::bda::kComBase + 2 * i));
  }
  pc::ScriptedLine line1, line2;
};

TEST_F(ComPortsTest, AttachedPortsAreFoundByNumberAndPublishedToTheBios) {
  ASSERT_TRUE(pc::AttachComPort(1, pc::UartModel::u16550a, 0x3F8, 4, &line1));
  ASSERT_TRUE(pc::AttachComPort(3, pc::UartModel::u16450, 0x3E8, 4, &line2));
  pc::ComPortEntry* com3 = pc::FindComPort(3);
  ASSERT_NE(com3, nullptr);
  EXPECT_EQ(com3->line, &line2);
  EXPECT_EQ(com3->base, 0x3E8);
  EXPECT_EQ(pc::FindComPort(2), nullptr);
  EXPECT_EQ(BiosComBase(0), 0x3F8);
  // The table goes by port number and is not packed: with COM1 and COM3 attached, the slot of COM2
  // stays 0.
  EXPECT_EQ(BiosComBase(1), 0);
  EXPECT_EQ(BiosComBase(2), 0x3E8);
  // The chip answers at its base.
  pc::PortOut(0x3E8 + kScr, 0x5A);
  EXPECT_EQ(pc::PortIn(0x3E8 + kScr), 0x5A);
}

TEST_F(ComPortsTest, DetachRemovesTheChipsAndTheBiosEntries) {
  ASSERT_TRUE(pc::AttachComPort(2, pc::UartModel::u16550, 0x2F8, 3, &line1));
  pc::DetachComPorts();
  EXPECT_EQ(pc::FindComPort(2), nullptr);
  EXPECT_EQ(BiosComBase(1), 0);
  EXPECT_EQ(pc::PortIn(0x2F8 + kLsr), 0xFF) << "nothing at the ports any more";
}

TEST_F(ComPortsTest, RefusesWhatCannotBeAPort) {
  EXPECT_FALSE(pc::AttachComPort(0, pc::UartModel::u16550a, 0x3F8, 4, &line1));
  EXPECT_FALSE(pc::AttachComPort(9, pc::UartModel::u16550a, 0x3F8, 4, &line1));
  EXPECT_FALSE(pc::AttachComPort(1, pc::UartModel::absent, 0x3F8, 4, &line1));
  EXPECT_FALSE(pc::AttachComPort(1, pc::UartModel::u16550a, 0x3F8, 4, nullptr));
  // The refused calls for port 1 must leave no entry behind.
  EXPECT_EQ(pc::FindComPort(1), nullptr);
}

}  // namespace
