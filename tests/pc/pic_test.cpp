/*
 * Drives the emulated pair of 8259A interrupt controllers through their ports and IRQ lines and
 * checks which handlers run, in what order and what state is left. SetUp resets the machine before
 * it installs the controllers, then empties the shared list to which the handlers append their IRQ
 * numbers. Tests that must have a request waiting hold interrupts off while they raise lines; the
 * restore then delivers, so the list can be checked right after it.
 */
#include "pc/pic.h"

#include <gtest/gtest.h>

#include <vector>

#include "host/host_clock.h"
#include "pc/clock.h"
#include "pc/cpu.h"
#include "pc/io.h"
#include "pc/machine.h"

namespace {

std::vector<int> taken;
bool interruptsOffInside;

void Irq4Handler(pc::Registers&) {
  taken.push_back(4);
  interruptsOffInside = !pc::InterruptsEnabled();
  pc::PortOut(0x20, 0x20);
}

pc::IrqLine* irq3;
void Irq3Handler(pc::Registers&) {
  taken.push_back(3);
  irq3->Set(false);
  pc::PortOut(0x20, 0x20);
}

void Irq11Handler(pc::Registers&) {
  taken.push_back(11);
  // A slave request is in service on both chips, since it reaches the CPU through the master, so
  // each needs its own EOI.
  pc::PortOut(0xA0, 0x20);
  pc::PortOut(0x20, 0x20);
}

class PicTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pc::ResetMachine();
    pc::SetHostClock(&host::TheRealClock());
    pc::InstallPic();
    taken.clear();
    interruptsOffInside = false;
  }
};

TEST_F(PicTest, InstalledAsTheBiosLeavesIt) {
  EXPECT_EQ(pc::GetInterruptController() != nullptr, true);
  EXPECT_EQ(pc::PicImr(0), 0xF8);
  EXPECT_EQ(pc::PicImr(1), 0xFF);
  EXPECT_EQ(pc::PortIn(0x21), 0xF8);
  EXPECT_EQ(pc::PortIn(0xA1), 0xFF);
}

TEST_F(PicTest, DeviceInterruptRunsTheHandlerWithInterruptsOff) {
  pc::SetVector(0x0C, pc::ProgramRoutine(Irq4Handler));
  pc::IrqLine* line = pc::PicIrqLine(4);
  bool was = pc::DisableInterrupts();
  // 0xE8 is the installed mask 0xF8 with bit 4 cleared, which lets IRQ 4 through and keeps IRQ 3
  // masked.
  pc::PortOut(0x21, 0xE8);
  line->Set(true);
  EXPECT_TRUE(taken.empty());  // the flag is clear
  pc::RestoreInterrupts(was);
  ASSERT_EQ(taken, std::vector<int>{4});
  EXPECT_TRUE(interruptsOffInside);
  EXPECT_EQ(pc::PicIsr(0), 0);
  // Held high: one edge, one interrupt.
  pc::Service();
  EXPECT_EQ(taken.size(), 1u);
  line->Set(false);
}

TEST_F(PicTest, PriorityOrderWhenSeveralArePending) {
  pc::SetVector(0x0B, pc::ProgramRoutine(Irq3Handler));
  pc::SetVector(0x0C, pc::ProgramRoutine(Irq4Handler));
  pc::SetVector(0x73, pc::ProgramRoutine(Irq11Handler));
  bool was = pc::DisableInterrupts();
  pc::PortOut(0x21, 0xE0);
  // 0xF7 clears bit 3 of the slave's mask, and 8 + 3 is IRQ 11.
  pc::PortOut(0xA1, 0xF7);
  irq3 = pc::PicIrqLine(3);
  pc::IrqLine* four = pc::PicIrqLine(4);
  pc::IrqLine* eleven = pc::PicIrqLine(11);
  four->Set(true);
  eleven->Set(true);
  irq3->Set(true);
  pc::RestoreInterrupts(was);
  // The slave sits on IR2, ahead of IR3 and IR4.
  EXPECT_EQ(taken, (std::vector<int>{11, 3, 4}));
  four->Set(false);
  eleven->Set(false);
}

TEST_F(PicTest, SharedLineIsHighWhileAnyDriveIs) {
  pc::IrqLine* a = pc::PicIrqLine(4);
  pc::IrqLine* b = pc::PicIrqLine(4);
  a->Set(true);
  b->Set(true);
  a->Set(false);
  EXPECT_TRUE(pc::PicInputLevel(4));
  b->Set(false);
  EXPECT_FALSE(pc::PicInputLevel(4));
}

TEST_F(PicTest, ReinstallLowersEveryDrive) {
  pc::IrqLine* a = pc::PicIrqLine(5);
  a->Set(true);
  pc::InstallPic();
  EXPECT_FALSE(a->Level());
  EXPECT_FALSE(pc::PicInputLevel(5));
  EXPECT_EQ(pc::PicIrr(0), 0);
}

}  // namespace
