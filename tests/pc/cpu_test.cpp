/*
 * Checks how routines are called through interrupt vectors, by software interrupt and by a
 * controller's request, and how the BIOS clock passes midnight. A controller with one line plays
 * the hardware: a test raises its request, a platform call made with interrupts enabled runs the
 * handler, and the handler ends the service so that a later request can get through.
 */
#include "pc/cpu.h"

#include <gtest/gtest.h>

#include "host/host_clock.h"
#include "pc/clock.h"
#include "pc/io.h"
#include "pc/machine.h"

namespace {

// A controller with one request line, enough to drive the delivery path.
class OneLineController : public pc::InterruptController {
 public:
  bool request = false;
  bool inService = false;
  uint8_t vector = 0x0C;
  bool InterruptPending() override { return request && !inService; }
  // Accepting moves the request into service, which holds back a further one until the handler
  // clears inService. With nothing to deliver there is no vector to give, hence -1.
  int AcknowledgeInterrupt() override {
    if (!InterruptPending()) return -1;
    inService = true;
    request = false;
    return vector;
  }
};

// Handlers are plain functions, so they reach the fixture's controller and the count through these
// globals, which SetUp sets afresh.
OneLineController* ctl;
int handled;
void Handler(pc::Registers&) {
  ++handled;
  EXPECT_FALSE(pc::InterruptsEnabled());
  ctl->inService = false;  // the handler's EOI
}

void Doubler(pc::Registers& r) {
  r.ax = uint16_t(r.ax * 2);
}

class CpuTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pc::ResetMachine();
    pc::SetHostClock(&host::TheRealClock());
    handled = 0;
    ctl = &controller;
    pc::SetInterruptController(&controller);
  }
  OneLineController controller;
};

TEST_F(CpuTest, SoftwareInterruptCallsTheVectorsRoutine) {
  pc::SetVector(0x60, pc::RomRoutine(Doubler));
  EXPECT_EQ(pc::IntrAx(0x60, 21), 42);
  // An unknown vector behaves as IRET.
  EXPECT_EQ(pc::IntrAx(0x61, 21), 21);
}

TEST_F(CpuTest, SameRoutineKeepsItsAddress) {
  pc::FarPtr a = pc::ProgramRoutine(Doubler);
  EXPECT_EQ(pc::ProgramRoutine(Doubler), a);
  EXPECT_EQ(pc::RoutineAt(a), &Doubler);
  EXPECT_EQ(a.seg, pc::ProgramCodeSegment());
}

TEST_F(CpuTest, HardwareInterruptWaitsForTheFlagAndArrivesAtAPlatformCall) {
  pc::SetVector(0x0C, pc::ProgramRoutine(Handler));
  bool was = pc::DisableInterrupts();
  EXPECT_TRUE(was);
  controller.request = true;
  pc::PortIn(0x80);
  EXPECT_EQ(handled, 0) << "delivered with the flag clear";
  // Restoring the flag is itself a point of delivery: the waiting request arrives here, before any
  // further port access.
  pc::RestoreInterrupts(was);
  EXPECT_EQ(handled, 1);
  pc::PortIn(0x80);
  EXPECT_EQ(handled, 1);
  controller.request = true;
  // Reading memory delivers a waiting interrupt just as a port access does.
  pc::PeekB(0x40, 0x6C);
  EXPECT_EQ(handled, 2);
}

TEST(ClockTest, MidnightRolloverRestartsTheTickCount) {
  pc::ResetMachine();
  pc::SetHostClock(&host::TheRealClock());
  pc::DateTime t{2026, 12, 31, 4, 23, 59, 59, 90};
  pc::StartClockAt(t, 0);
  pc::UpdateBiosClock();
  EXPECT_EQ(pc::RawL(0x46C), uint32_t(pc::kTicksPerDay - 1));
  pc::AdvanceClock(200000);
  pc::UpdateBiosClock();
  EXPECT_LT(pc::RawL(0x46C), 5u);
  // The midnight flag stands beside the tick count. A program needs it to notice the new day,
  // since the count itself starts again near 0.
  EXPECT_EQ(*pc::Mem(0x470), 1);
  pc::DateTime now = pc::ClockNow();
  EXPECT_EQ(now.year, 2027);
  EXPECT_EQ(now.month, 1);
  EXPECT_EQ(now.day, 1);
  EXPECT_EQ(now.weekday, 5);  // 2027-01-01 is a Friday
}

}  // namespace
