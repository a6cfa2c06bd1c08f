#include "shell/shell_env.h"

#include <cstdint>

#include "pc/cpu.h"
#include "pc/memory.h"
#include "shell/swap_internal.h"

namespace velkan {

namespace {

// An environment block is at most 32 KiB; a block without its closing empty string
// must not send the search through the rest of memory.
constexpr uint16_t kMaxEnvironment = 0x8000;

uint8_t Upper(uint8_t c) {
  return (c >= 'a' && c <= 'z') ? uint8_t(c - 32) : c;
}

uint16_t EnvironmentSegment() {
  pc::Registers r;
  r.ah = 0x62;  // get PSP
  pc::Intr(0x21, r);
  return pc::PeekW(r.bx, swap::kPspEnvironment);
}

}  // namespace

rt::CountedString ShellGetEnv(const rt::CountedString& name) {
  rt::CountedString value;
  if (name.Empty()) return value;
  if (ShellTableLookup(name, value)) return value;
  uint16_t seg = EnvironmentSegment();
  if (seg == 0) return value;
  uint16_t ofs = 0;
  while (ofs < kMaxEnvironment && pc::PeekB(seg, ofs) != 0) {
    uint16_t entry = ofs;
    while (ofs < kMaxEnvironment && pc::PeekB(seg, ofs) != 0) ++ofs;
    uint16_t length = uint16_t(ofs - entry);
    ++ofs;
    if (length <= name.Length() || pc::PeekB(seg, uint16_t(entry + name.Length())) != '=') continue;
    bool match = true;
    for (int i = 0; i < name.Length() && match; ++i)
      match = Upper(pc::PeekB(seg, uint16_t(entry + i))) == Upper(name[i]);
    if (!match) continue;
    for (uint16_t p = uint16_t(entry + name.Length() + 1); p < entry + length; ++p)
      value.Append(pc::PeekB(seg, p));
    return value;
  }
  return value;
}

}  // namespace velkan
