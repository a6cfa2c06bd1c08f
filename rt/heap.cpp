// The heap: a first-fit free list kept in the arena itself. Each free block starts
// with the linear address of the next free block and its own size (two dwords), so
// the list lives in the program's DOS memory as the blocks do.
#include "rt/heap.h"

#include "rt/exit.h"

namespace rt {

HeapErrorFunction HeapError = nullptr;

namespace {

uint32_t org = 0, end = 0;  // linear
uint32_t freeHead = 0;      // linear address of the first free block, 0 = none

constexpr int kHeapOverflow = 203;
constexpr int kInvalidPointer = 204;

uint32_t NextOf(uint32_t b) {
  return pc::RawL(b);
}
uint32_t SizeOf(uint32_t b) {
  return pc::RawL(b + 4);
}
void SetBlock(uint32_t b, uint32_t next, uint32_t size) {
  pc::SetRawL(b, next);
  pc::SetRawL(b + 4, size);
}

uint32_t Round(uint32_t size) {
  return size == 0 ? 8 : (size + 7) & ~7u;
}

pc::FarPtr Normalized(uint32_t lin) {
  return pc::FarPtr(uint16_t(lin >> 4), uint16_t(lin & 15));
}

// Takes n bytes from the first free block large enough; 0 when none is.
uint32_t TakeFirstFit(uint32_t n) {
  uint32_t prev = 0;
  for (uint32_t b = freeHead; b; prev = b, b = NextOf(b)) {
    uint32_t size = SizeOf(b);
    if (size < n) continue;
    uint32_t next = NextOf(b);
    if (size > n) {
      uint32_t rest = b + n;
      SetBlock(rest, next, size - n);
      next = rest;
    }
    if (prev) {
      pc::SetRawL(prev, next);
    } else {
      freeHead = next;
    }
    return b;
  }
  return 0;
}

}  // namespace

void InitHeap(pc::FarPtr start, uint32_t paragraphs) {
  uint32_t first = start.Linear();
  org = (first + 7) & ~7u;
  end = first + paragraphs * 16;
  if (end < org + 8) end = org;
  freeHead = 0;
  if (end > org) {
    freeHead = org;
    SetBlock(org, 0, end - org);
  }
}

pc::FarPtr GetMem(uint16_t size) {
  uint32_t n = Round(size);
  for (int tries = 0; tries < 1000000; ++tries) {
    if (uint32_t b = TakeFirstFit(n)) return Normalized(b);
    int answer = HeapError ? HeapError(size) : 0;
    if (answer == 1) return pc::kNil;
    if (answer != 2) break;
  }
  RunError(kHeapOverflow);
}

void FreeMem(pc::FarPtr p, uint16_t size) {
  uint32_t b = p.Linear(), n = Round(size);
  if (p.IsNil() || b < org || b + n > end || (b - org) % 8 != 0) RunError(kInvalidPointer);
  uint32_t prev = 0, next = freeHead;
  while (next && next < b) {
    prev = next;
    next = NextOf(next);
  }
  // A block that overlaps a free one was freed already (or never given out).
  if ((prev && prev + SizeOf(prev) > b) || (next && b + n > next)) RunError(kInvalidPointer);
  SetBlock(b, next, n);
  if (next && b + n == next) SetBlock(b, NextOf(next), n + SizeOf(next));
  if (prev) {
    if (prev + SizeOf(prev) == b) {
      SetBlock(prev, NextOf(b), SizeOf(prev) + SizeOf(b));
    } else {
      pc::SetRawL(prev, b);
    }
  } else {
    freeHead = b;
  }
}

uint32_t MemAvail() {
  uint32_t total = 0;
  for (uint32_t b = freeHead; b; b = NextOf(b)) total += SizeOf(b);
  return total;
}

uint32_t MaxAvail() {
  uint32_t best = 0;
  for (uint32_t b = freeHead; b; b = NextOf(b))
    if (SizeOf(b) > best) best = SizeOf(b);
  return best;
}

pc::FarPtr HeapOrg() {
  return Normalized(org);
}
pc::FarPtr HeapEnd() {
  return Normalized(end);
}

}  // namespace rt
