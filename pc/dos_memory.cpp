// Memory blocks on the MCB chain over conventional memory: 48h, 49h, 4Ah, 58h.
#include <cstring>

#include "pc/dos_internal.h"

namespace pc {

namespace {

// Holds only the segment of a header, so copies of an Mcb all act on the same block in emulated
// memory, and even const setters write there. The header fills one paragraph: type at byte 0,
// owner at 1, size at 3. Size counts the data paragraphs without the header, and owner 0 marks a
// free block.
struct Mcb {
  uint16_t seg;
  uint32_t Lin() const { return uint32_t(seg) << 4; }
  uint8_t Type() const { return *Mem(Lin()); }
  void SetType(uint8_t t) const { *Mem(Lin()) = t; }
  uint16_t Owner() const { return RawW(Lin() + 1); }
  void SetOwner(uint16_t o) const { SetRawW(Lin() + 1, o); }
  uint16_t Size() const { return RawW(Lin() + 3); }
  void SetSize(uint16_t s) const { SetRawW(Lin() + 3, s); }
  bool Valid() const { return Type() == 'M' || Type() == 'Z'; }
  bool Last() const { return Type() == 'Z'; }
  // One paragraph for the header, then the data: a block at 1000h with size 10h is followed by one
  // at 1011h. The sum wraps at 16 bits, so a damaged chain can loop, which is why the walks carry
  // a guard.
  Mcb Next() const { return Mcb{uint16_t(seg + 1 + Size())}; }
};

void Write(Mcb m, uint8_t type, uint16_t owner, uint16_t size) {
  std::memset(Mem(m.Lin()), 0, 16);
  m.SetType(type);
  m.SetOwner(owner);
  m.SetSize(size);
}

// Folds the free blocks after m into m (m itself must be free).
void MergeFree(Mcb m) {
  while (!m.Last()) {
    Mcb n = m.Next();
    if (!n.Valid() || n.Owner() != 0) return;
    // The absorbed header becomes data too, so sizes 5 and 10 give 16. Taking over n's type makes
    // m the last block when n was, and that ends the loop.
    m.SetSize(uint16_t(m.Size() + 1 + n.Size()));
    m.SetType(n.Type());
  }
}

// Cuts m to size paragraphs; the rest becomes a free block.
void Split(Mcb m, uint16_t size) {
  if (m.Size() <= size) return;
  uint16_t rest = uint16_t(m.Size() - size - 1);
  Mcb n{uint16_t(m.seg + 1 + size)};
  // The remainder inherits m's type before m becomes 'M', so a last block passes its 'Z' on.
  // Cutting 20h to 10h leaves 0Fh, as the new header takes a paragraph; cutting by just one leaves
  // a free block of size 0.
  Write(n, m.Type(), 0, rest);
  m.SetType('M');
  m.SetSize(size);
}

// The MCB of a block's data segment, when it is one of the chain's.
bool Find(uint16_t dataSeg, Mcb& out) {
  Mcb m{kFirstMcbSeg};
  for (int guard = 0; guard < 0x10000 && m.Valid(); ++guard) {
    if (m.seg + 1 == dataSeg) {
      out = m;
      return true;
    }
    if (m.Last()) return false;
    m = m.Next();
  }
  return false;
}

// A chain is whole when valid headers lead to a 'Z' within 10000h steps.
bool ChainBroken() {
  Mcb m{kFirstMcbSeg};
  for (int guard = 0; guard < 0x10000; ++guard) {
    if (!m.Valid()) return true;
    if (m.Last()) return false;
    m = m.Next();
  }
  return true;
}

}  // namespace

namespace dos {

void InitMemory() {
  Write(Mcb{kFirstMcbSeg}, 'Z', 0, uint16_t(kMemoryTopSeg - kFirstMcbSeg - 1));
}

namespace {

void Allocate(Registers& r) {
  uint16_t largest = 0, seg = 0;
  uint16_t code = DosAllocate(r.bx, S().psp, seg, largest);
  if (code) {
    r.bx = largest;
    Fail(r, code);
  } else {
    r.ax = seg;
    Ok(r);
  }
}

void Free(Registers& r) {
  uint16_t code = DosFree(r.es);
  if (code)
    Fail(r, code);
  else
    Ok(r);
}

void Resize(Registers& r) {
  uint16_t largest = 0;
  uint16_t code = DosResize(r.es, r.bx, largest);
  if (code) {
    r.bx = largest;
    Fail(r, code);
  } else {
    Ok(r);
  }
}

void GetStrategy(Registers& r) {
  r.ax = S().allocStrategy;
  Ok(r);
}

void SetStrategy(Registers& r) {
  S().allocStrategy = r.bl;
  Ok(r);
}

}  // namespace

void RegisterMemoryFunctions() {
  SetFunction(0x48, Allocate);
  SetFunction(0x49, Free);
  SetFunction(0x4A, Resize);
  SetSubFunction(0x58, 0x00, GetStrategy);
  SetSubFunction(0x58, 0x01, SetStrategy);
}

// Owner 0 is refused because it already means free. The blocks are only marked here; DosAllocate
// and DosResize join them later.
void FreeBlocksOf(uint16_t owner) {
  if (owner == 0 || ChainBroken()) return;
  Mcb m{kFirstMcbSeg};
  for (int guard = 0; guard < 0x10000 && m.Valid(); ++guard) {
    if (m.Owner() == owner) m.SetOwner(0);
    if (m.Last()) return;
    m = m.Next();
  }
}

}  // namespace dos

// First fit from the low end, folding free neighbours together on the way. The owner must not be
// 0, or the block would still count as free. When nothing fits, largest tells what would have, so
// Exec asks for FFFFh to learn it.
uint16_t DosAllocate(uint16_t paragraphs, uint16_t owner, uint16_t& seg, uint16_t& largest) {
  largest = 0;
  if (ChainBroken()) return 7;
  Mcb m{kFirstMcbSeg};
  for (int guard = 0; guard < 0x10000; ++guard) {
    if (m.Owner() == 0) {
      MergeFree(m);
      if (m.Size() >= paragraphs) {
        Split(m, paragraphs);
        m.SetOwner(owner);
        seg = uint16_t(m.seg + 1);
        return 0;
      }
      if (m.Size() > largest) largest = m.Size();
    }
    if (m.Last()) break;
    m = m.Next();
  }
  return 8;
}

uint16_t DosFree(uint16_t seg) {
  Mcb m;
  if (ChainBroken()) return 7;
  if (!Find(seg, m)) return 9;
  m.SetOwner(0);
  return 0;
}

uint16_t DosResize(uint16_t seg, uint16_t paragraphs, uint16_t& largest) {
  largest = 0;
  Mcb m;
  if (ChainBroken()) return 7;
  if (!Find(seg, m)) return 9;
  // What the block could reach: itself and the free blocks right after it.
  uint32_t reach = m.Size();
  for (Mcb n = m; !n.Last();) {
    n = n.Next();
    if (!n.Valid() || n.Owner() != 0) break;
    // Summed in 32 bits so that it can't wrap: a block of 10h with 20h free behind it reaches 31h,
    // the header between them included. Nothing has been changed yet if the request proves too
    // big.
    reach += 1u + n.Size();
  }
  if (paragraphs > reach) {
    largest = uint16_t(reach > 0xFFFF ? 0xFFFF : reach);
    return 8;
  }
  if (paragraphs > m.Size()) {
    uint16_t owner = m.Owner();
    // MergeFree wants a free block, so the owner is set aside while it takes in all the free space
    // behind. Split then gives back what exceeds the request.
    m.SetOwner(0);
    MergeFree(m);
    m.SetOwner(owner);
  }
  Split(m, paragraphs);
  return 0;
}

void DosSetBlockName(uint16_t seg, const std::string& name) {
  Mcb m;
  if (!Find(seg, m)) return;
  uint8_t* p = Mem(m.Lin() + 8);
  // Zeros pad a short name; one of eight characters has no terminator.
  std::memset(p, 0, 8);
  for (size_t i = 0; i < name.size() && i < 8; ++i) p[i] = uint8_t(name[i]);
}

}  // namespace pc
