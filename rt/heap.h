// The run-time heap, inside the program's own DOS memory block. Blocks are emulated
// memory at far addresses, so what the kit keeps there really is DOS memory.
#pragma once
#include <cstdint>

#include "pc/memory.h"

namespace rt {

// The heap manager asks this when a request cannot be met: 0 = runtime error 203,
// 1 = give nil, 2 = try again.
using HeapErrorFunction = int (*)(uint16_t size);
extern HeapErrorFunction HeapError;

// Places the heap: [start, start + paragraphs * 16). The program loader calls it.
void InitHeap(pc::FarPtr start, uint32_t paragraphs);

// Allocates size bytes (rounded up to 8). Fails as HeapError says.
pc::FarPtr GetMem(uint16_t size);
// Returns a block; size must be the size it was allocated with.
void FreeMem(pc::FarPtr p, uint16_t size);

uint32_t MemAvail();  // all free bytes
uint32_t MaxAvail();  // the largest free block

// The heap's extent (the program's block ends at HeapEnd).
pc::FarPtr HeapOrg();
pc::FarPtr HeapEnd();

}  // namespace rt
