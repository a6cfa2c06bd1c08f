/*
 * Gives the program its view of the arena: an access that starts in device memory also services
 * the machine, before a read so that the value is current, after a write so that the service finds
 * the new bytes.
 */
#include "pc/memory.h"

#include "pc/machine.h"

namespace pc {

namespace detail {
alignas(16) uint8_t arena[kArenaSize];
}

namespace {
using detail::arena;

// The interrupt vectors, the BIOS data area and video memory are device memory.
bool IsDeviceMemory(uint32_t lin) {
  return lin < 0x600 || (lin >= 0xA0000 && lin < 0x100000);
}
}  // namespace

void ClearArena() {
  std::memset(arena, 0, sizeof arena);
}

uint8_t PeekB(FarPtr p) {
  if (IsDeviceMemory(p.Linear())) Service();
  return *Mem(p);
}
uint16_t PeekW(FarPtr p) {
  if (IsDeviceMemory(p.Linear())) Service();
  // The offset wraps within the segment: at FFFFh the high byte comes from offset 0 of the same
  // segment.
  return uint16_t(*Mem(p) | (*Mem(p + 1) << 8));
}
uint32_t PeekL(FarPtr p) {
  if (IsDeviceMemory(p.Linear())) Service();
  return uint32_t(*Mem(p) | (*Mem(p + 1) << 8)) |
         (uint32_t(*Mem(p + 2) | (*Mem(p + 3) << 8)) << 16);
}
void PokeB(FarPtr p, uint8_t v) {
  *Mem(p) = v;
  if (IsDeviceMemory(p.Linear())) Service();
}
void PokeW(FarPtr p, uint16_t v) {
  *Mem(p) = uint8_t(v);
  *Mem(p + 1) = uint8_t(v >> 8);
  if (IsDeviceMemory(p.Linear())) Service();
}
void PokeL(FarPtr p, uint32_t v) {
  PokeW(p, uint16_t(v));
  PokeW(p + 2, uint16_t(v >> 16));
}

}  // namespace pc
