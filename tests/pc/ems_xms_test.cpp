/*
 * Drives the expanded and extended memory managers through the same doors a DOS program uses: INT
 * 67h for EMS, and INT 2Fh followed by a direct routine call for XMS. Each fixture resets the
 * machine and installs a pool of known size, so page and KiB counts can be checked exactly. Tests
 * allocate a handle, move data through it, release it and compare the free totals. Fault switches
 * are global objects, assigned a default value to clear one fault before the next is tried.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "pc/bios.h"
#include "pc/cpu.h"
#include "pc/ems.h"
#include "pc/machine.h"
#include "pc/memory.h"
#include "pc/xms.h"

namespace {

// The pool is 1024 KiB in 16 KiB pages, which gives the 64 pages the tests count from.
class Ems : public ::testing::Test {
 protected:
  void SetUp() override {
    pc::ResetMachine();
    pc::InstallEms(1024);
  }
  // The interrupt writes its results into the same register set, which is handed back; the status
  // is in AH.
  static pc::Registers Call(uint16_t ax, uint16_t bx = 0, uint16_t dx = 0) {
    pc::Registers r;
    r.ax = ax;
    r.bx = bx;
    r.dx = dx;
    pc::Intr(0x67, r);
    return r;
  }
  // EXPECT is used because gtest's ASSERT macros cannot return from a function that has a value to
  // give.
  static uint16_t Allocate(uint16_t pages) {
    pc::Registers r = Call(0x4300, pages);
    EXPECT_EQ(r.ah, 0);
    return r.dx;
  }
  static uint8_t* Frame() { return pc::Mem(pc::FarPtr(pc::kEmsFrameSeg, 0)); }
};

TEST_F(Ems, TheManagerIsFoundByItsDeviceNameAndAnswersVersion40) {
  pc::FarPtr v = pc::GetVector(0x67);
  EXPECT_EQ(std::memcmp(pc::Mem(pc::FarPtr(v.seg, 0x0A)), "EMMXXXX0", 8), 0);
  EXPECT_EQ(Call(0x4000).ah, 0);
  pc::Registers r = Call(0x4600);
  EXPECT_EQ(r.ah, 0);
  EXPECT_EQ(r.al, 0x40);
  r = Call(0x4100);
  EXPECT_EQ(r.bx, 0xE000);
  r = Call(0x4200);
  EXPECT_EQ(r.bx, 64);
  EXPECT_EQ(r.dx, 64);
}

TEST_F(Ems, PagesKeepTheirBytesWhenMappedOutAndInAgain) {
  uint16_t h = Allocate(3);
  // 64 pages less the 3 just allocated.
  EXPECT_EQ(Call(0x4200).bx, 61);
  // AL is 0 in every call, so all three logical pages pass through the same physical page and each
  // must be kept when the next replaces it.
  for (uint16_t page = 0; page < 3; ++page) {
    ASSERT_EQ(Call(0x4400, page, h).ah, 0);
    std::memset(Frame(), 0x40 + page, pc::kEmsPageBytes);
  }
  ASSERT_EQ(Call(0x4400, 0xFFFF, h).ah, 0);  // unmap
  // An order unlike the writing order, so a mapping that is merely left over or sequential does
  // not pass.
  for (uint16_t page : {2, 0, 1}) {
    ASSERT_EQ(Call(0x4400, page, h).ah, 0);
    EXPECT_EQ(Frame()[0], 0x40 + page);
    EXPECT_EQ(Frame()[pc::kEmsPageBytes - 1], 0x40 + page);
  }
  EXPECT_EQ(pc::EmsHandlesInUse(), 1);
  EXPECT_EQ(Call(0x4500, 0, h).ah, 0);
  EXPECT_EQ(pc::EmsHandlesInUse(), 0);
  EXPECT_EQ(Call(0x4200).bx, 64);
}

TEST_F(Ems, ErrorsAndFaults) {
  // Holding one page leaves 63 free of 64: a request for 64 gives 0x88, while 65 exceeds the whole
  // pool and gives 0x87.
  uint16_t h = Allocate(1);
  struct Case {
    const char* name;
    uint16_t ax, bx, dx;
    uint8_t status;
  } cases[] = {
      {"zero pages", 0x4300, 0, 0, 0x89},
      {"more than there are", 0x4300, 65, 0, 0x87},
      {"more than are free", 0x4300, 64, 0, 0x88},
      {"map with a bad handle", 0x4400, 0, 77, 0x83},
      {"map a page the handle does not have", 0x4400, 1, h, 0x8A},
      {"map to physical page 4", 0x4404, 0, h, 0x8B},
      {"release a bad handle", 0x4500, 0, 77, 0x83},
      {"undefined function", 0x5B00, 0, 0, 0x84},
  };
  for (const Case& c : cases) EXPECT_EQ(Call(c.ax, c.bx, c.dx).ah, c.status) << c.name;

  pc::TheEmsFaults().full = true;
  EXPECT_EQ(Call(0x4300, 1).ah, 0x88);
  pc::TheEmsFaults() = pc::EmsFaults();
  pc::TheEmsFaults().refuseAllocation = true;
  EXPECT_EQ(Call(0x4300, 1).ah, 0x80);
  pc::TheEmsFaults() = pc::EmsFaults();
  // One map succeeds and the next identical one fails, so the change comes from the counter and
  // not the arguments.
  pc::TheEmsFaults().mapsBeforeFailure = 1;
  EXPECT_EQ(Call(0x4400, 0, h).ah, 0);
  EXPECT_EQ(Call(0x4400, 0, h).ah, 0x80);
}

TEST(EmsAbsent, TheVectorIsABareIretWithoutTheDeviceName) {
  pc::ResetMachine();
  pc::InstallEms(1024);
  // Installing with size 0 after a real install must take the device name away again.
  pc::InstallEms(0);
  pc::FarPtr v = pc::GetVector(0x67);
  EXPECT_NE(std::memcmp(pc::Mem(pc::FarPtr(v.seg, 0x0A)), "EMMXXXX0", 8), 0);
  pc::Registers r;
  r.ax = 0x4000;
  pc::Intr(0x67, r);
  // AX returns as it went in: had a manager answered, AH would hold a status.
  EXPECT_EQ(r.ax, 0x4000);
}

class Xms : public ::testing::Test {
 protected:
  void SetUp() override {
    pc::ResetMachine();
    pc::InstallBios(pc::MachineKind::kAt);
    pc::InstallXms(256);
    pc::Registers r;
    r.ax = 0x4310;
    pc::Intr(0x2F, r);
    // The driver is called through the address returned in ES:BX, not through an interrupt, so
    // every later call depends on this query.
    entry = pc::FarPtr(r.es, r.bx);
  }
  pc::Registers Call(uint8_t fn, uint16_t dx = 0, pc::FarPtr record = {}) {
    pc::Registers r;
    r.ah = fn;
    r.dx = dx;
    r.ds = record.seg;
    r.si = record.ofs;
    pc::Routine f = pc::RoutineAt(entry);
    EXPECT_NE(f, nullptr);
    // The expectation does not stop the function, so this test keeps a failed lookup from becoming
    // a call through null.
    if (f) f(r);
    return r;
  }
  // A move record at 0900:0000.
  pc::Registers Move(uint32_t length, uint16_t srcHandle, uint32_t srcOffset, uint16_t dstHandle,
                     uint32_t dstOffset) {
    pc::FarPtr rec(0x0900, 0);
    uint32_t lin = rec.Linear();
    // Packed layout: length at 0, source handle at 4, source offset at 6, destination handle at
    // 10, destination offset at 12; 16 bytes in all.
    pc::SetRawL(lin, length);
    pc::SetRawW(lin + 4, srcHandle);
    pc::SetRawL(lin + 6, srcOffset);
    pc::SetRawW(lin + 10, dstHandle);
    pc::SetRawL(lin + 12, dstOffset);
    return Call(0x0B, 0, rec);
  }
  pc::FarPtr entry;
};

TEST_F(Xms, InstalledWithAFarEntryVersionAndFreeMemory) {
  pc::Registers r;
  r.ax = 0x4300;
  pc::Intr(0x2F, r);
  EXPECT_EQ(r.al, 0x80);
  EXPECT_EQ(Call(0x00).ax, 0x0300);
  r = Call(0x08);
  EXPECT_EQ(r.ax, 256);
  EXPECT_EQ(r.dx, 256);
  // The HMA holds the run-time library's transfer buffer.
  r = Call(0x01, 0xFFFF);
  EXPECT_EQ(r.ax, 0);
  EXPECT_EQ(r.bl, 0x91);
}

TEST_F(Xms, MovesCarryBytesToABlockAndBack) {
  pc::Registers r = Call(0x09, 64);
  ASSERT_EQ(r.ax, 1);
  uint16_t h = r.dx;
  EXPECT_EQ(Call(0x08).ax, 192);
  uint8_t* conv = pc::Mem(pc::FarPtr(0x2000, 0));
  for (int i = 0; i < 4096; ++i) conv[i] = uint8_t(i * 7);
  // Handle 0 means conventional memory, with the offset field holding a segment:offset pair. In
  // the block, 60000 + 4096 = 64096 stays within 64 KiB.
  EXPECT_EQ(Move(4096, 0, pc::FarPtr(0x2000, 0).AsDword(), h, 60000).ax, 1);
  // Cleared so that the bytes compared below can come from nowhere but the block.
  std::memset(conv, 0, 4096);
  EXPECT_EQ(Move(4096, h, 60000, 0, pc::FarPtr(0x2000, 0).AsDword()).ax, 1);
  for (int i = 0; i < 4096; ++i) ASSERT_EQ(conv[i], uint8_t(i * 7)) << i;
  EXPECT_EQ(pc::XmsHandlesInUse(), 1);
  EXPECT_EQ(Call(0x0A, h).ax, 1);
  EXPECT_EQ(pc::XmsHandlesInUse(), 0);
}

TEST_F(Xms, ErrorsAndFaults) {
  // A 1 KiB block ends at 1024, so 16 bytes from 1020 (to 1036) or from 1016 (to 1032) run past
  // it.
  uint16_t h = Call(0x09, 1).dx;
  uint32_t conv = pc::FarPtr(0x2000, 0).AsDword();
  struct Case {
    const char* name;
    uint32_t length;
    uint16_t srcHandle;
    uint32_t srcOffset;
    uint16_t dstHandle;
    uint32_t dstOffset;
    uint8_t error;
  } cases[] = {
      {"odd length", 3, 0, conv, h, 0, 0xA7},
      {"bad source handle", 16, 9, 0, h, 0, 0xA3},
      {"source past the block", 16, h, 1020, 0, conv, 0xA4},
      {"bad destination handle", 16, 0, conv, 9, 0, 0xA5},
      {"destination past the block", 16, 0, conv, h, 1016, 0xA6},
  };
  for (const Case& c : cases) {
    pc::Registers r = Move(c.length, c.srcHandle, c.srcOffset, c.dstHandle, c.dstOffset);
    EXPECT_EQ(r.ax, 0) << c.name;
    EXPECT_EQ(r.bl, c.error) << c.name;
  }
  // One KiB is already taken, leaving 255 of 256.
  EXPECT_EQ(Call(0x09, 256).bl, 0xA0);
  EXPECT_EQ(Call(0x0A, 9).bl, 0xA2);
  pc::TheXmsFaults().full = true;
  EXPECT_EQ(Call(0x09, 1).ax, 0);
  pc::TheXmsFaults() = pc::XmsFaults();
  pc::TheXmsFaults().refuseAllocation = true;
  EXPECT_EQ(Call(0x09, 1).ax, 0);
  pc::TheXmsFaults() = pc::XmsFaults();
  pc::TheXmsFaults().movesBeforeFailure = 1;
  EXPECT_EQ(Move(16, 0, conv, h, 0).ax, 1);
  EXPECT_EQ(Move(16, 0, conv, h, 0).ax, 0);
  pc::TheXmsFaults() = pc::XmsFaults();
}

TEST(XmsAbsent, TheMultiplexCallIsNotAnswered) {
  pc::ResetMachine();
  pc::InstallBios(pc::MachineKind::kAt);
  pc::InstallXms(0);
  pc::Registers r;
  r.ax = 0x4300;
  pc::Intr(0x2F, r);
  EXPECT_EQ(r.ax, 0x4300);
}

}  // namespace
