/*
 * Tests the heap on a small arena of 4096 bytes at 2000:0000. Each test starts from a fresh arena
 * without a HeapError function, then either checks addresses, rounding and merging, or asks for
 * too much so that the handler's answer decides what happens. Cases that end the program run
 * inside RunProgram, which hands back the exit code.
 */
#include "rt/heap.h"

#include <gtest/gtest.h>

#include "host/host_clock.h"
#include "pc/clock.h"
#include "pc/machine.h"
#include "rt/exit.h"

namespace {

class Heap : public ::testing::Test {
 protected:
  void SetUp() override {
    pc::ResetMachine();
    pc::SetHostClock(&host::TheRealClock());
    rt::HeapError = nullptr;
    rt::InitHeap(pc::FarPtr(0x2000, 0), 0x100);  // 4 KiB
  }
  void TearDown() override { rt::HeapError = nullptr; }
};

TEST_F(Heap, BlocksAreRoundedAndComeFromTheArena) {
  EXPECT_EQ(rt::MemAvail(), 4096u);
  pc::FarPtr a = rt::GetMem(10);
  pc::FarPtr b = rt::GetMem(1);
  EXPECT_EQ(a.Linear(), 0x20000u);
  EXPECT_EQ(b.Linear(), 0x20010u);  // 10 became 16
  EXPECT_LT(a.ofs, 16);             // normalised pointers
  // 16 bytes for a and 8 for b: sizes go up to the next multiple of 8.
  EXPECT_EQ(rt::MemAvail(), 4096u - 24);
  EXPECT_EQ(rt::HeapOrg().Linear(), 0x20000u);
  EXPECT_EQ(rt::HeapEnd().Linear(), 0x21000u);
}

TEST_F(Heap, FreedBlocksAreReusedAndMerged) {
  pc::FarPtr a = rt::GetMem(100), b = rt::GetMem(100), c = rt::GetMem(100);
  rt::FreeMem(a, 100);
  EXPECT_EQ(rt::GetMem(50).Linear(), a.Linear());  // first fit
  rt::FreeMem(a, 50);
  rt::FreeMem(b, 100);
  // Each 100 became 104. The joined holes of a and b make 208 bytes, less than the 3784 behind c.
  EXPECT_EQ(rt::MaxAvail(), 4096u - 3 * 104);  // the tail is still the biggest
  rt::FreeMem(c, 100);
  EXPECT_EQ(rt::MaxAvail(), 4096u);  // all merged into one again
  EXPECT_EQ(rt::MemAvail(), 4096u);
}

TEST_F(Heap, HeapErrorAnsweringOneGivesNilAndTheProgramGoesOn) {
  static int asked = 0;
  asked = 0;
  rt::HeapError = [](uint16_t) { return ++asked, 1; };
  pc::FarPtr big = rt::GetMem(5000);
  EXPECT_TRUE(big.IsNil());
  EXPECT_EQ(asked, 1);
  // The refused request took nothing, so 4000 of the 4096 bytes can still be had.
  EXPECT_FALSE(rt::GetMem(4000).IsNil());
}

TEST_F(Heap, HeapErrorAnsweringTwoRetries) {
  static pc::FarPtr held;
  held = rt::GetMem(4096);
  // The first call frees room, so the retry succeeds.
  rt::HeapError = [](uint16_t) {
    // The held block is the whole arena and can be freed only once, so the first retry has to
    // succeed.
    rt::FreeMem(held, 4096);
    return 2;
  };
  EXPECT_FALSE(rt::GetMem(100).IsNil());
}

TEST_F(Heap, ExhaustionWithoutAHandlerIsRuntimeError203) {
  static std::string report;
  report.clear();
  rt::SetReportWriter([](const char* t) { report += t; });
  int code = rt::RunProgram([] { rt::GetMem(8000); });
  rt::SetReportWriter(nullptr);
  EXPECT_EQ(code, 203);
  EXPECT_EQ(report.rfind("Runtime error 203 at ", 0), 0u);
}

TEST_F(Heap, FreeingWhatWasNotGivenIsRuntimeError204) {
  rt::SetReportWriter([](const char*) {});
  int code = rt::RunProgram([] {
    pc::FarPtr a = rt::GetMem(16);
    rt::FreeMem(a, 16);
    rt::FreeMem(a, 16);
  });
  rt::SetReportWriter(nullptr);
  EXPECT_EQ(code, 204);
}

}  // namespace
