/*
 * Tests the DOS calls that allocate, free and resize memory, and compares their answers with the
 * chain of memory control blocks (MCBs) read raw from the machine's memory. Sizes are in
 * paragraphs of 16 bytes, and a block's segment lies one above that of its MCB. Errors come back
 * negative from Allocate but positive from Free and Resize, where 0 means success.
 */
#include "tests/pc/dos_fixture.h"

namespace {

class DosMemory : public dostest::DosFixture {
 protected:
  // 48h: the segment, or -(error) with the largest block in largest.
  int Allocate(uint16_t paras, uint16_t* largest = nullptr) {
    pc::Registers r;
    r.bx = paras;
    r = Call(0x4800, r);
    if (largest) *largest = r.bx;
    return Failed(r) ? -int(r.ax) : int(r.ax);
  }
  uint16_t Free(uint16_t seg) {
    pc::Registers r;
    r.es = seg;
    r = Call(0x4900, r);
    return Failed(r) ? r.ax : 0;
  }
  uint16_t Resize(uint16_t seg, uint16_t paras, uint16_t* largest = nullptr) {
    pc::Registers r;
    r.es = seg;
    r.bx = paras;
    r = Call(0x4A00, r);
    if (largest) *largest = r.bx;
    return Failed(r) ? r.ax : 0;
  }
  struct Block {
    uint8_t type;
    uint16_t owner, size;
  };
  // The chain as the list of lists shows it.
  std::vector<Block> Chain() {
    pc::Registers r = Call(0x5200);
    // The word just before the table at ES:BX holds the segment of the first MCB.
    uint16_t seg = pc::RawW(pc::FarPtr(r.es, uint16_t(r.bx - 2)).Linear());
    std::vector<Block> out;
    // The bound ends the walk even if a damaged chain runs in a circle.
    for (int i = 0; i < 100; ++i) {
      uint32_t lin = uint32_t(seg) << 4;
      Block b{*pc::Mem(lin), pc::RawW(lin + 1), pc::RawW(lin + 3)};
      out.push_back(b);
      if (b.type != 'M') break;
      // The size leaves out the MCB itself: one at 0x1000 with size 0x20 is followed by one at
      // 0x1021.
      seg = uint16_t(seg + 1 + b.size);
    }
    return out;
  }
  uint32_t FreeParagraphs() {
    uint32_t n = 0;
    // Owner 0 marks a free block.
    for (const Block& b : Chain())
      if (b.owner == 0) n += b.size;
    return n;
  }
};

TEST_F(DosMemory, ChainCoversConventionalMemoryUpToA000) {
  auto chain = Chain();
  ASSERT_FALSE(chain.empty());
  EXPECT_EQ(chain.back().type, 'Z');
  uint32_t seg = pc::kFirstMcbSeg;
  // With no gap or overlap, the sizes plus one paragraph for each MCB add up exactly to the top.
  for (const Block& b : chain) seg += 1u + b.size;
  EXPECT_EQ(seg, pc::kMemoryTopSeg);
}

TEST_F(DosMemory, AllocateFreeAndReuse) {
  uint16_t psp = Call(0x6200).bx;
  int a = Allocate(0x100);
  int b = Allocate(0x200);
  ASSERT_GT(a, 0);
  ASSERT_GT(b, a);
  uint32_t mcb = uint32_t(a - 1) << 4;
  EXPECT_EQ(*pc::Mem(mcb), 'M');
  EXPECT_EQ(pc::RawW(mcb + 1), psp);
  EXPECT_EQ(pc::RawW(mcb + 3), 0x100);
  EXPECT_EQ(Free(uint16_t(a)), 0);
  EXPECT_EQ(Allocate(0x80), a);  // first fit takes the freed block again
  EXPECT_EQ(Free(0x1234), 9);    // not a block
}

TEST_F(DosMemory, FailedAllocationGivesTheLargestBlock) {
  uint16_t largest = 0;
  EXPECT_EQ(Allocate(0xFFFF, &largest), -8);
  // The sum equals the largest block just while all free memory lies in one piece.
  EXPECT_EQ(largest, FreeParagraphs());
  EXPECT_EQ(ExtendedError(), 8);
  int all = Allocate(largest);
  EXPECT_GT(all, 0);
  EXPECT_EQ(Allocate(1, &largest), -8);
  EXPECT_EQ(largest, 0);
}

TEST_F(DosMemory, ResizeGrowsIntoFreeSpaceAndReportsWhatIsPossible) {
  int a = Allocate(0x100);
  int b = Allocate(0x100);
  uint16_t largest = 0;
  EXPECT_EQ(Resize(uint16_t(a), 0x101, &largest), 8);  // b is in the way
  EXPECT_EQ(largest, 0x100);
  // Leaves 0xBF free paragraphs behind a new MCB; 0x40 + 1 + 0xBF gives the 0x100 that the next
  // call takes back.
  EXPECT_EQ(Resize(uint16_t(a), 0x40), 0);
  EXPECT_EQ(Resize(uint16_t(a), 0x100), 0);  // grows back into its own remainder
  Free(uint16_t(b));
  uint32_t free = FreeParagraphs();
  EXPECT_EQ(Resize(uint16_t(a), 0xFFFF, &largest), 8);
  // Itself, the two free blocks after it, and the MCBs between them.
  EXPECT_EQ(largest, 0x100 + free + 2);
  // The size reported by a failed resize must itself be obtainable, and taking it makes this the
  // last block.
  EXPECT_EQ(Resize(uint16_t(a), largest), 0);
  EXPECT_EQ(Chain().back().type, 'Z');
  EXPECT_EQ(FreeParagraphs(), 0u);
}

TEST_F(DosMemory, BrokenChainIsReportedNotFollowed) {
  int a = Allocate(0x10);
  *pc::Mem(uint32_t(a - 1) << 4) = 'X';
  // The type is now neither M nor Z, so the walk stops with error 7, memory control blocks
  // destroyed.
  EXPECT_EQ(Allocate(0x10), -7);
  EXPECT_EQ(Free(uint16_t(a)), 7);
}

}  // namespace
