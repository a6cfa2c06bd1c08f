/*
 * Emulates an extended memory (XMS) driver whose blocks are host-side buffers. A program finds it
 * through INT 2Fh, where Int2F hands out the address of Entry, then calls Entry with a function
 * number in AH. Allocating, freeing and moving report AX = 1, or AX = 0 with an error code in BL.
 * One Driver object holds the state, including faults that make requests fail on purpose.
 */
#include "pc/xms.h"

#include <cstring>
#include <vector>

#include "pc/bios.h"
#include "pc/cpu.h"

namespace pc {

namespace {

// Error codes in BL.
constexpr uint8_t kNotImplemented = 0x80, kHmaInUse = 0x91, kAllAllocated = 0xA0, kNoHandles = 0xA1,
                  kBadHandle = 0xA2, kBadSourceHandle = 0xA3, kBadSourceOffset = 0xA4,
                  kBadDestHandle = 0xA5, kBadDestOffset = 0xA6, kBadLength = 0xA7,
                  kParityError = 0xA9;
constexpr uint16_t kVersion30 = 0x0300, kRevision = 0x0100;
constexpr size_t kMaxHandles = 64;

// The flag, not the size, marks a slot as taken: a request for 0 KB can succeed and own a handle
// with empty data.
struct Block {
  bool used = false;
  std::vector<uint8_t> data;
};

struct Driver {
  bool on = false;
  uint32_t totalKb = 0;
  std::vector<Block> blocks;  // index = handle - 1
  FarPtr previous2F;
  XmsFaults faults;
};
Driver xms;

uint32_t FreeKb() {
  if (xms.faults.full) return 0;
  uint32_t used = 0;
  for (const Block& b : xms.blocks)
    if (b.used) used += uint32_t(b.data.size() / 1024);
  return used >= xms.totalKb ? 0 : xms.totalKb - used;
}

// The pointer holds only until the table grows, since emplace_back can move the slots.
Block* BlockOf(uint16_t handle) {
  if (handle == 0 || handle > xms.blocks.size() || !xms.blocks[handle - 1u].used) return nullptr;
  return &xms.blocks[handle - 1u];
}

// The XMS move record at DS:SI.
struct MoveRecord {
  uint32_t length;
  uint16_t srcHandle;
  uint32_t srcOffset;
  uint16_t dstHandle;
  uint32_t dstOffset;
};

// Where length bytes at (handle, offset) live; nullptr with the error when they are
// out of range. Handle 0 is conventional memory, the offset a segment:offset.
uint8_t* Place(uint16_t handle, uint32_t offset, uint32_t length, uint8_t badHandle,
               uint8_t badOffset, uint8_t& error) {
  if (handle == 0) {
    uint32_t lin = FarPtr::FromDword(offset).Linear();
    if (lin + length > kArenaSize) {
      error = badOffset;
      return nullptr;
    }
    return Mem(lin);
  }
  Block* b = BlockOf(handle);
  if (!b) {
    error = badHandle;
    return nullptr;
  }
  // Adding in 64 bits prevents a wrap: offset FFFFFFFEh plus length 4 would come to 2 in 32 bits
  // and pass.
  if (uint64_t(offset) + length > b->data.size()) {
    error = badOffset;
    return nullptr;
  }
  return b->data.data() + offset;
}

uint8_t Move(FarPtr recordAt) {
  uint32_t lin = recordAt.Linear();
  // Read field by field because the record is packed, with the source offset at byte 6, where the
  // struct would normally have padding.
  MoveRecord m{RawL(lin), RawW(lin + 4), RawL(lin + 6), RawW(lin + 10), RawL(lin + 12)};
  if (m.length & 1) return kBadLength;
  uint8_t error = 0;
  uint8_t* src =
      Place(m.srcHandle, m.srcOffset, m.length, kBadSourceHandle, kBadSourceOffset, error);
  if (!src) return error;
  uint8_t* dst = Place(m.dstHandle, m.dstOffset, m.length, kBadDestHandle, kBadDestOffset, error);
  if (!dst) return error;
  // Only moves that passed the checks count. Starting from 2, two moves succeed, then the third
  // and later ones fail without copying; a negative count never triggers this.
  if (xms.faults.movesBeforeFailure == 0) return kParityError;
  if (xms.faults.movesBeforeFailure > 0) --xms.faults.movesBeforeFailure;
  std::memmove(dst, src, m.length);
  return 0;
}

void Succeed(Registers& r) {
  r.ax = 1;
  r.bl = 0;
}
void Error(Registers& r, uint8_t code) {
  r.ax = 0;
  r.bl = code;
}

void Entry(Registers& r) {
  switch (r.ah) {
    case 0x00:
      r.ax = kVersion30;
      r.bx = kRevision;
      r.dx = 1;  // an HMA exists
      return;
    case 0x01:
      Error(r, kHmaInUse);
      return;
    case 0x08: {
      uint32_t freeKb = FreeKb();
      r.ax = uint16_t(freeKb > 0xFFFF ? 0xFFFF : freeKb);
      // Each block has its own buffer, so free memory does not fragment and the largest free block
      // equals the total.
      r.dx = r.ax;
      r.bl = freeKb ? 0 : kAllAllocated;
      return;
    }
    case 0x09: {
      if (r.dx > FreeKb()) {
        Error(r, kAllAllocated);
        return;
      }
      if (xms.faults.refuseAllocation) {
        Error(r, kAllAllocated);
        return;
      }
      size_t i = 0;
      while (i < xms.blocks.size() && xms.blocks[i].used) ++i;
      if (i >= kMaxHandles) {
        Error(r, kNoHandles);
        return;
      }
      if (i == xms.blocks.size()) xms.blocks.emplace_back();
      xms.blocks[i].used = true;
      xms.blocks[i].data.assign(size_t(r.dx) * 1024, 0);
      Succeed(r);
      r.dx = uint16_t(i + 1);
      return;
    }
    case 0x0A:
      if (Block* b = BlockOf(r.dx)) {
        *b = Block();
        Succeed(r);
      } else {
        Error(r, kBadHandle);
      }
      return;
    case 0x0B:
      if (uint8_t e = Move(FarPtr(r.ds, r.si))) {
        Error(r, e);
      } else {
        Succeed(r);
      }
      return;
    default:
      Error(r, kNotImplemented);
      return;
  }
}

void Int2F(Registers& r) {
  if (r.ax == 0x4300) {
    r.al = 0x80;
    return;
  }
  if (r.ax == 0x4310) {
    FarPtr e = XmsEntry();
    r.es = e.seg;
    r.bx = e.ofs;
    return;
  }
  ChainTo(xms.previous2F, r);
}

}  // namespace

void InstallXms(uint32_t kb) {
  FarPtr current = GetVector(0x2F);
  // On a second install the vector may already point at Int2F; saving that as the previous handler
  // would make it chain to itself forever. The saved pointer is read before the reset below wipes
  // it, along with all blocks and faults.
  FarPtr previous = current == RomRoutine(Int2F) ? xms.previous2F : current;
  xms = Driver();
  if (kb == 0) {
    SetVector(0x2F, previous);
    return;
  }
  xms.on = true;
  xms.totalKb = kb;
  xms.previous2F = previous;
  SetVector(0x2F, RomRoutine(Int2F));
}

// InstallXms resets the faults, so set them after installing.
XmsFaults& TheXmsFaults() {
  return xms.faults;
}

int XmsHandlesInUse() {
  int n = 0;
  for (const Block& b : xms.blocks) n += b.used ? 1 : 0;
  return n;
}

FarPtr XmsEntry() {
  return RomRoutine(Entry);
}

}  // namespace pc
