/*
 * Exercises small helpers for heap requests, range checks, the last error code and text
 * conversion. The tests that allocate start from a reset machine and a new 32 KiB heap with the
 * heap error hook installed, so a refused request comes back as a result instead of ending the
 * program.
 */
#include "comm/comm_utils.h"

#include <gtest/gtest.h>

#include "comm/port_error.h"
#include "host/host_clock.h"
#include "pc/clock.h"
#include "pc/machine.h"
#include "rt/exit.h"
#include "rt/heap.h"

namespace velkan {
namespace {

class HeapFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    pc::ResetMachine();
    pc::SetHostClock(&host::TheRealClock());
    rt::InitHeap(pc::FarPtr(0x2000, 0), 0x800);  // 32 KiB
    InitCommUtils();
  }
};

TEST_F(HeapFixture, ShortageGivesNilAndTheProgramGoesOn) {
  static bool refused, laterAllocated;
  refused = laterAllocated = false;
  int code = rt::RunProgram([] {
    // The pointers start out non-nil, so a nil afterwards was written by the refused request
    // itself.
    pc::FarPtr p = pc::FarPtr(0x1234, 0x5678);
    pc::FarPtr q = pc::FarPtr(0x1234, 0x5678);
    pc::FarPtr r = pc::FarPtr(0x1234, 0x5678);
    // FFF0h bytes exceed the 8000h of the whole heap. After 4000h are taken at most 4000h remain,
    // so 6000h is refused too, while 64 bytes still fit.
    refused = !GetMemChecked(p, 0xFFF0) && p.IsNil() && GetMemChecked(q, 0x4000) &&
              !GetMemChecked(r, 0x6000) && r.IsNil();
    pc::FarPtr small;
    laterAllocated = GetMemChecked(small, 64) && !small.IsNil();
    FreeMemChecked(small, 64);
    FreeMemChecked(q, 0x4000);
  });
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(rt::ErrorAddr.IsNil());
  EXPECT_TRUE(refused);
  EXPECT_TRUE(laterAllocated);
}

TEST_F(HeapFixture, FreeTwiceFreesOnce) {
  uint32_t before = rt::MemAvail();
  pc::FarPtr p;
  ASSERT_TRUE(GetMemChecked(p, 1000));
  EXPECT_LT(rt::MemAvail(), before);
  FreeMemChecked(p, 1000);
  EXPECT_TRUE(p.IsNil());
  EXPECT_EQ(rt::MemAvail(), before);
  // The first release made p nil, so this one must not give the same 1000 bytes back again.
  FreeMemChecked(p, 1000);
  EXPECT_TRUE(p.IsNil());
  EXPECT_EQ(rt::MemAvail(), before);
}

TEST(HeapErrorHook, RetryForNothingFailOtherwise) {
  EXPECT_EQ(HeapErrorHook(0), 2);
  EXPECT_EQ(HeapErrorHook(1), 1);
  EXPECT_EQ(HeapErrorHook(65535), 1);
  InitCommUtils();
  EXPECT_EQ(rt::HeapError, &HeapErrorHook);
}

TEST(InRange, UnsignedBounds) {
  EXPECT_TRUE(InRange(10, 10, 65521));
  // As a signed 16-bit number 65521 would be -15 and fall below 10.
  EXPECT_TRUE(InRange(65521, 10, 65521));
  EXPECT_FALSE(InRange(9, 10, 65521));
  EXPECT_FALSE(InRange(65522, 10, 65521));
  EXPECT_TRUE(InRange(65535, 0, 65535));
  // Reversed bounds make an empty range.
  EXPECT_FALSE(InRange(5, 6, 4));
}

TEST(LastPortError, GetAndSet) {
  SetLastPortError(10003);
  EXPECT_EQ(LastPortError, 10003);
  EXPECT_EQ(GetLastPortError(), 10003);
  LastPortError = 0;
  EXPECT_EQ(GetLastPortError(), 0);
}

TEST(HexWord, FourDigitsHighByteFirst) {
  const std::pair<uint16_t, const char*> cases[] = {
      {0x1234, "1234"}, {0x00AF, "00AF"}, {0, "0000"}, {65535, "FFFF"}, {0xA05C, "A05C"}};
  for (auto [v, text] : cases) EXPECT_EQ(HexWord(v).Std(), text);
}

TEST(UpperString, SameLengthOnlyLetters) {
  EXPECT_EQ(UpperString("").Std(), "");
  EXPECT_EQ(UpperString("atz0 ok\xE1").Std(), "ATZ0 OK\xE1");
}

}  // namespace
}  // namespace velkan
