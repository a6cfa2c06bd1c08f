/*
 * Tests the smaller DOS services: date and time, version, interrupt vectors, the break flag and
 * program termination. Values go in and come back in registers, and the clock tests first set the
 * machine's clock to a known moment, so the results do not depend on the host's time.
 */
#include "tests/pc/dos_fixture.h"

namespace {

class DosServices : public dostest::DosFixture {};

TEST_F(DosServices, DateAndTimeFollowTheMachineClock) {
  pc::DateTime start;
  start.year = 2000;
  start.month = 3;
  start.day = 5;
  start.hour = 23;
  start.minute = 59;
  start.second = 58;
  pc::StartClockAt(start, 0);
  pc::Registers r = Call(0x2A00);
  EXPECT_EQ(r.cx, 2000);
  EXPECT_EQ(r.dh, 3);
  EXPECT_EQ(r.dl, 5);
  EXPECT_EQ(r.al, 0);  // a Sunday
  r = Call(0x2C00);
  EXPECT_EQ(r.ch, 23);
  EXPECT_EQ(r.cl, 59);
  EXPECT_EQ(r.dh, 58);
  // Three seconds, in microseconds: 23:59:58 becomes 00:00:01 on Monday the 6th.
  pc::AdvanceClock(3000000);
  r = Call(0x2A00);
  EXPECT_EQ(r.dl, 6);
  EXPECT_EQ(r.al, 1);
  r = Call(0x2C00);
  EXPECT_EQ(r.ch, 0);
  EXPECT_EQ(r.dh, 1);
}

TEST_F(DosServices, SetDateAndTimeCheckTheirValues) {
  pc::StartClockAt(pc::DateTime{}, 0);
  struct Case {
    uint16_t year;
    uint8_t month, day, al;
  } dates[] = {{1995, 1, 2, 0},    {2024, 2, 29, 0},    {2023, 2, 29, 0xFF},
               {1979, 1, 1, 0xFF}, {2000, 13, 1, 0xFF}, {2000, 4, 31, 0xFF}};
  // Just the first two dates are valid. The refused ones after them must leave the clock at 29
  // February 2024, which is read back below.
  for (const Case& c : dates) {
    pc::Registers r;
    r.cx = c.year;
    r.dh = c.month;
    r.dl = c.day;
    EXPECT_EQ(Call(0x2B00, r).al, c.al) << c.year << "-" << int(c.month) << "-" << int(c.day);
  }
  pc::Registers r = Call(0x2A00);
  EXPECT_EQ(r.cx, 2024);
  EXPECT_EQ(r.dl, 29);
  r = pc::Registers();
  r.ch = 13;
  r.cl = 5;
  r.dh = 7;
  r.dl = 0;
  EXPECT_EQ(Call(0x2D00, r).al, 0);
  // Hour 24 is refused, and the time set before has to stay.
  r.ch = 24;
  EXPECT_EQ(Call(0x2D00, r).al, 0xFF);
  r = Call(0x2C00);
  EXPECT_EQ(r.ch, 13);
  EXPECT_EQ(r.cl, 5);
  EXPECT_EQ(r.dh, 7);
}

TEST_F(DosServices, VersionVectorsBreakFlagAndUnsupportedCalls) {
  pc::Registers r = Call(0x3000);
  // Version 6.22: major number in AL, minor in AH.
  EXPECT_EQ(r.al, 6);
  EXPECT_EQ(r.ah, 22);
  r = pc::Registers();
  r.ds = 0x1234;
  r.dx = 0x5678;
  // AL names the vector, here 66h; 25h stores DS:DX and 35h returns it in ES:BX.
  Call(0x2566, r);
  r = Call(0x3566);
  EXPECT_EQ(r.es, 0x1234);
  EXPECT_EQ(r.bx, 0x5678);
  r.dl = 1;
  Call(0x3301, r);
  EXPECT_EQ(Call(0x3300).dl, 1);
  r = Call(0x4B05);
  EXPECT_TRUE(Failed(r));
  EXPECT_EQ(r.ax, 1);
  EXPECT_FALSE(pc::GetVector(0x24).IsNil());
}

TEST_F(DosServices, TerminateGoesThroughTheHook) {
  // Static, so the lambda can set it without a capture.
  static int code = -1;
  pc::SetTerminateHook([](uint8_t c) { code = c; });
  Call(0x4C07);
  EXPECT_EQ(code, 7);
  pc::Registers r;
  // Interrupt 20h carries no exit code, so the hook's 0 replaces the 7.
  pc::Intr(0x20, r);
  EXPECT_EQ(code, 0);
  pc::SetTerminateHook(nullptr);
}

}  // namespace
