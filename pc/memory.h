// The PC's 1 MiB address space, addressed by segment:offset.
#pragma once
#include <cstdint>
#include <cstring>

namespace pc {

// Far pointers sit inside packed records in emulated memory, at any byte offset.
#pragma pack(push, 1)
struct FarPtr {
  uint16_t ofs = 0;
  uint16_t seg = 0;

  constexpr FarPtr() = default;
  constexpr FarPtr(uint16_t s, uint16_t o) : ofs(o), seg(s) {}
  constexpr uint32_t Linear() const { return (uint32_t(seg) << 4) + ofs; }
  constexpr bool IsNil() const { return seg == 0 && ofs == 0; }
  constexpr uint32_t AsDword() const { return (uint32_t(seg) << 16) | ofs; }
  static constexpr FarPtr FromDword(uint32_t v) { return FarPtr(uint16_t(v >> 16), uint16_t(v)); }
  constexpr FarPtr operator+(uint16_t n) const { return FarPtr(seg, uint16_t(ofs + n)); }
  constexpr bool operator==(const FarPtr&) const = default;
};
#pragma pack(pop)

constexpr FarPtr kNil{};

// 1 MiB plus the 64 KiB that FFFF:FFFF can reach (no A20 wrap).
constexpr uint32_t kArenaSize = 0x110000;

// Raw view of the arena for devices and the machine's own code.
namespace detail {
extern uint8_t arena[kArenaSize];
}
inline uint8_t* Arena() {
  return detail::arena;
}
inline uint32_t Wrap(uint32_t linear) {
  // A branch that is never taken costs less than the division by a size that is no
  // power of two.
  return linear < kArenaSize ? linear : linear % kArenaSize;
}
inline uint8_t* Mem(uint32_t linear) {
  return Arena() + Wrap(linear);
}
// A segment:offset never reaches past the arena: FFFF:FFFF is 10FFEFh.
static_assert((uint32_t(0xFFFF) << 4) + 0xFFFF < kArenaSize);
inline uint8_t* Mem(FarPtr p) {
  return Arena() + p.Linear();
}

// Typed view of a record stored in emulated memory. Records are trivially copyable
// and byte-packed, so alignment is never an issue.
template <class T>
inline T* Ptr(FarPtr p) {
  return reinterpret_cast<T*>(Mem(p));
}

// Reads and writes of memory as a program sees it. Reads of device memory (vectors,
// BIOS data area, video memory) let the machine catch up first.
uint8_t PeekB(FarPtr p);
uint16_t PeekW(FarPtr p);
uint32_t PeekL(FarPtr p);
void PokeB(FarPtr p, uint8_t v);
void PokeW(FarPtr p, uint16_t v);
void PokeL(FarPtr p, uint32_t v);
inline uint8_t PeekB(uint16_t s, uint16_t o) {
  return PeekB(FarPtr(s, o));
}
inline uint16_t PeekW(uint16_t s, uint16_t o) {
  return PeekW(FarPtr(s, o));
}
inline uint32_t PeekL(uint16_t s, uint16_t o) {
  return PeekL(FarPtr(s, o));
}
inline void PokeB(uint16_t s, uint16_t o, uint8_t v) {
  PokeB(FarPtr(s, o), v);
}
inline void PokeW(uint16_t s, uint16_t o, uint16_t v) {
  PokeW(FarPtr(s, o), v);
}
inline void PokeL(uint16_t s, uint16_t o, uint32_t v) {
  PokeL(FarPtr(s, o), v);
}

// Direct little-endian access without servicing the machine (device code).
inline uint16_t RawW(uint32_t lin) {
  uint32_t a = Wrap(lin);
  if (a + 1 < kArenaSize) return uint16_t(Arena()[a] | (Arena()[a + 1] << 8));
  return uint16_t(Mem(lin)[0] | (Mem(lin + 1)[0] << 8));
}
inline void SetRawW(uint32_t lin, uint16_t v) {
  Mem(lin)[0] = uint8_t(v);
  Mem(lin + 1)[0] = uint8_t(v >> 8);
}
inline uint32_t RawL(uint32_t lin) {
  uint32_t a = Wrap(lin);
  if (a + 3 < kArenaSize) {
    const uint8_t* b = Arena() + a;
    return uint32_t(b[0] | (b[1] << 8) | (b[2] << 16)) | (uint32_t(b[3]) << 24);
  }
  return RawW(lin) | (uint32_t(RawW(lin + 2)) << 16);
}
inline void SetRawL(uint32_t lin, uint32_t v) {
  SetRawW(lin, uint16_t(v));
  SetRawW(lin + 2, uint16_t(v >> 16));
}

// Clears the whole arena (machine reset).
void ClearArena();

}  // namespace pc
