// The code that runs in the door's resident area while the door is out of memory: the
// start routine around the child's EXEC, the swap-in routine of each medium and the
// routine that recreates the door's other blocks. They work only on the resident
// area's data (the control block at 28Fh and the descriptor at 2F3h) and on
// registers: everything else of the door is gone while they run.
#include <algorithm>
#include <cstddef>
#include <cstring>

#include "pc/memory.h"
#include "pc/node_status.h"
#include "rt/exit.h"
#include "shell/swap_internal.h"

namespace velkan::swap {

namespace {

using namespace resident;

constexpr uint8_t kExitSwapInFailed = 0xFF;

// The door cannot come back: the end says so, where FFh alone would read as a bad
// machine setting.
void SwapInFailed() {
  static const uint8_t kNoDetail = 0;
  pc::SetNodeEnd(pc::NodeEnd::kNoSwapIn, &kNoDetail, 0);
  rt::HardExit(kExitSwapInFailed);
}

uint16_t ControlWord(uint16_t psp, size_t field) {
  return pc::PeekW(psp, uint16_t(kControlBlock + field));
}
uint16_t DescriptorWord(uint16_t psp, size_t field) {
  return pc::PeekW(psp, uint16_t(kDescriptor + field));
}

// Calls the recreating routine through its address at 317h; false when it failed.
bool Recreate(uint16_t psp) {
  pc::Registers r;
  r.ds = psp;
  pc::Routine fn = pc::RoutineAt(pc::FarPtr(psp, pc::PeekW(psp, kRecreateAddress)));
  if (!fn) return false;
  fn(r);
  return (r.flags & pc::kFlagCarry) == 0;
}

// Each medium's reader: the own block, then for every further block its descriptor,
// the block recreated, and its data.
template <class Reader>
bool ReadDoorBack(uint16_t psp, Reader read) {
  for (;;) {
    uint16_t mcb = DescriptorWord(psp, offsetof(SwapBlockDescriptor, mcb));
    uint16_t offset = DescriptorWord(psp, offsetof(SwapBlockDescriptor, offset));
    uint16_t count = DescriptorWord(psp, offsetof(SwapBlockDescriptor, count));
    uint16_t toCome = DescriptorWord(psp, offsetof(SwapBlockDescriptor, toCome));
    if (!read(pc::FarPtr(uint16_t(mcb + offset / 16), 0), uint32_t(count) * 16)) return false;
    if (toCome == 0) return true;
    if (!read(pc::FarPtr(psp, kDescriptor), 16)) return false;
    if (!Recreate(psp)) return false;
  }
}

void DeleteSwapFile(uint16_t psp) {
  pc::Registers d;
  d.ah = 0x41;
  d.ds = psp;
  d.dx = uint16_t(kControlBlock + offsetof(SwapControlBlock, swapFileName));
  Dos(d);
}

// The swap space of a door that cannot come back: EMS pages and XMS blocks would
// otherwise stay taken until the machine restarts.
void ReleaseSwapSpace(uint16_t psp, uint8_t method) {
  uint16_t handle = ControlWord(psp, offsetof(SwapControlBlock, handle));
  if (method == swapEms) {
    pc::Registers r;
    r.ax = 0x4500;
    r.dx = handle;
    pc::Intr(0x67, r);
  } else if (method == swapXms) {
    pc::Registers r;
    r.ah = 0x0A;
    r.dx = handle;
    CallXms(pc::PeekL(psp, uint16_t(kControlBlock + offsetof(SwapControlBlock, xmsEntry))), r);
  } else if (method == swapFile) {
    DeleteSwapFile(psp);
  }
}

void SwapInNone(pc::Registers&) {}

void SwapInEms(pc::Registers& r) {
  uint16_t psp = r.ds;
  uint16_t handle = ControlWord(psp, offsetof(SwapControlBlock, handle));
  uint16_t frame = ControlWord(psp, offsetof(SwapControlBlock, emsFrame));
  uint16_t page = 0, paragraph = kEmsPageParagraphs;
  auto read = [&](pc::FarPtr to, uint32_t bytes) {
    uint32_t done = 0;
    while (done < bytes) {
      if (paragraph == kEmsPageParagraphs) {
        pc::Registers m;
        m.ax = 0x4400;
        m.bx = page++;
        m.dx = handle;
        pc::Intr(0x67, m);
        if (m.ah != 0) return false;
        paragraph = 0;
      }
      uint32_t n = std::min<uint32_t>(bytes - done, uint32_t(kEmsPageParagraphs - paragraph) * 16);
      std::memcpy(pc::Mem(to.Linear() + done), pc::Mem(pc::FarPtr(frame, uint16_t(paragraph * 16))),
                  n);
      done += n;
      paragraph = uint16_t(paragraph + (n + 15) / 16);
    }
    return true;
  };
  bool ok = ReadDoorBack(psp, read);
  pc::Registers release;
  release.ax = 0x4500;
  release.dx = handle;
  pc::Intr(0x67, release);
  if (!ok) SwapInFailed();
}

void SwapInXms(pc::Registers& r) {
  uint16_t psp = r.ds;
  uint16_t handle = ControlWord(psp, offsetof(SwapControlBlock, handle));
  uint32_t entry = pc::PeekL(psp, uint16_t(kControlBlock + offsetof(SwapControlBlock, xmsEntry)));
  uint32_t offset = 0;
  uint32_t record = pc::FarPtr(psp, kXmsMove).Linear();
  auto read = [&](pc::FarPtr to, uint32_t bytes) {
    pc::SetRawL(record, bytes);
    pc::SetRawW(record + 4, handle);
    pc::SetRawL(record + 6, offset);
    pc::SetRawW(record + 10, 0);
    pc::SetRawL(record + 12, to.AsDword());
    pc::Registers m;
    m.ah = 0x0B;
    m.ds = psp;
    m.si = kXmsMove;
    CallXms(entry, m);
    offset += bytes;
    return m.ax == 1;
  };
  bool ok = ReadDoorBack(psp, read);
  pc::Registers release;
  release.ah = 0x0A;
  release.dx = handle;
  CallXms(entry, release);
  // A failure here ends with FFh like the other media: 0 would read as a normal end.
  if (!ok) SwapInFailed();
}

void SwapInFile(pc::Registers& r) {
  uint16_t psp = r.ds;
  uint16_t name = uint16_t(kControlBlock + offsetof(SwapControlBlock, swapFileName));
  pc::Registers o;
  o.ax = 0x3D00;
  o.ds = psp;
  o.dx = name;
  o = Dos(o);
  bool ok = !DosFailed(o);
  uint16_t handle = o.ax;
  auto readPiece = [&](pc::FarPtr to, uint16_t bytes) {
    pc::Registers rd;
    rd.ah = 0x3F;
    rd.bx = handle;
    rd.cx = bytes;
    rd.ds = to.seg;
    rd.dx = to.ofs;
    rd = Dos(rd);
    return !DosFailed(rd) && rd.ax == bytes;
  };
  auto read = [&](pc::FarPtr to, uint32_t bytes) {
    if (bytes == 16 && to.ofs == kDescriptor) return readPiece(to, 16);
    uint32_t paragraphs = bytes / 16;
    uint16_t seg = to.seg;
    while (paragraphs > kFileLastPieceMax) {
      if (!readPiece(pc::FarPtr(seg, 0), uint16_t(kFilePiece * 16))) return false;
      seg = uint16_t(seg + kFilePiece);
      paragraphs -= kFilePiece;
    }
    return paragraphs == 0 || readPiece(pc::FarPtr(seg, 0), uint16_t(paragraphs * 16));
  };
  if (ok) ok = ReadDoorBack(psp, read);
  if (!DosFailed(o)) {
    pc::Registers c;
    c.ah = 0x3E;
    c.bx = handle;
    Dos(c);
  }
  DeleteSwapFile(psp);
  if (!ok) SwapInFailed();
}

}  // namespace

void BareIret(pc::Registers&) {}

void PutBackStandardStreams(uint16_t psp) {
  for (uint16_t i = 0; i < 3; ++i) {
    uint16_t dup = pc::PeekW(psp, uint16_t(kStdDuplicates + 2 * i));
    if (dup == kNotRedirected) continue;
    pc::Registers f;
    f.ah = 0x46;
    f.bx = dup;
    f.cx = i;
    Dos(f);
    pc::Registers c;
    c.ah = 0x3E;
    c.bx = dup;
    Dos(c);
    pc::PokeW(psp, uint16_t(kStdDuplicates + 2 * i), kNotRedirected);
  }
}

pc::Routine SwapInRoutine(SwapMethod method) {
  switch (method) {
    case swapEms:
      return SwapInEms;
    case swapXms:
      return SwapInXms;
    case swapFile:
      return SwapInFile;
    default:
      return SwapInNone;
  }
}

// Entered with DS = the PSP, BX = the paragraphs to keep (0: keep the block as it
// is), CX = the length of the environment block at ES:DI to copy to 580h (0: none).
void StartRoutine(pc::Registers& r) {
  uint16_t psp = r.ds;
  uint16_t keep = r.bx;
  if (r.cx)
    std::memmove(pc::Mem(pc::FarPtr(psp, kEnvironmentCopy)), pc::Mem(pc::FarPtr(r.es, r.di)), r.cx);
  if (keep) {
    pc::Registers s;
    s.ah = 0x4A;
    s.es = psp;
    s.bx = keep;
    Dos(s);
    uint16_t own = ControlWord(psp, offsetof(SwapControlBlock, ownBlock));
    uint16_t env = ControlWord(psp, offsetof(SwapControlBlock, environmentBlock));
    uint16_t alone = ControlWord(psp, offsetof(SwapControlBlock, leftAloneBlock));
    uint16_t m = ControlWord(psp, offsetof(SwapControlBlock, walkStart));
    for (int guard = 0; m != 0 && guard < 0x10000; ++guard) {
      uint8_t sig = McbSignature(m);
      if (sig != 'M' && sig != 'Z') break;
      if (McbOwner(m) == psp && m != own && m != alone) {
        pc::Registers f;
        f.ah = 0x49;
        f.es = uint16_t(m + 1);
        Dos(f);
        if (m == env) pc::PokeW(psp, kPspEnvironment, 0);
      }
      if (sig == 'Z') break;
      m = NextMcb(m);
    }
  }

  pc::Registers e;
  e.ax = 0x4B00;
  e.ds = psp;
  e.dx = kProgramPath;
  e.es = psp;
  e.bx = kExecBlock;
  e = Dos(e);
  pc::PokeW(psp, kExecResult, e.ax);
  pc::PokeW(psp, kExecFlags, e.flags);

  for (uint16_t h = 0; h < 6; ++h)
    pc::PokeB(psp, uint16_t(kPspHandles + 5 + h), pc::PeekB(psp, uint16_t(kHandles5To10 + h)));
  PutBackStandardStreams(psp);

  uint8_t method = pc::PeekB(psp, uint16_t(kControlBlock + offsetof(SwapControlBlock, method)));
  if (method == swapNone) return;
  if (method == swapChain) {
    // The door is gone; the child's code is what the BBS gets.
    if (e.flags & pc::kFlagCarry) SwapInFailed();
    pc::Registers c;
    c.ah = 0x4D;
    c = Dos(c);
    rt::HardExit(c.al);
  }
  pc::Registers g;
  g.ah = 0x4A;
  g.es = psp;
  g.bx = DescriptorWord(psp, offsetof(SwapBlockDescriptor, size));
  g = Dos(g);
  if (DosFailed(g)) {
    ReleaseSwapSpace(psp, method);
    SwapInFailed();
  }
  pc::Registers in;
  in.ds = psp;
  if (pc::Routine fn = pc::RoutineAt(pc::FarPtr(psp, kSwapInCode))) fn(in);
}

// For the descriptor at 2F3h: the free memory at its MCB segment S made into a block
// of its size again. Carry set on failure.
void RecreateBlock(pc::Registers& r) {
  uint16_t psp = r.ds;
  uint16_t s = DescriptorWord(psp, offsetof(SwapBlockDescriptor, mcb));
  uint16_t n = DescriptorWord(psp, offsetof(SwapBlockDescriptor, size));
  uint16_t m = ControlWord(psp, offsetof(SwapControlBlock, walkStart));
  r.flags |= pc::kFlagCarry;
  auto set = [](uint16_t mcb, uint8_t sig, uint16_t owner, uint16_t size) {
    uint32_t lin = uint32_t(mcb) << 4;
    *pc::Mem(lin) = sig;
    pc::SetRawW(lin + 1, owner);
    pc::SetRawW(lin + 3, size);
  };
  for (int guard = 0;; ++guard) {
    if (m > s || guard > 0x10000) return;
    uint8_t sig = McbSignature(m);
    if (sig != 'M' && sig != 'Z') return;
    if (uint32_t(s) < uint32_t(m) + 1 + McbSize(m)) break;
    if (sig == 'Z') return;
    m = NextMcb(m);
  }
  if (McbOwner(m) != 0) return;
  if (m < s) {
    uint32_t end = uint32_t(m) + 1 + McbSize(m);
    set(s, McbSignature(m), 0, uint16_t(end - s - 1));
    set(m, 'M', 0, uint16_t(s - m - 1));
  }
  if (McbOwner(s) != 0) return;
  while (McbSize(s) < n) {
    if (McbSignature(s) == 'Z') return;
    uint16_t next = NextMcb(s);
    if (McbOwner(next) != 0 || (McbSignature(next) != 'M' && McbSignature(next) != 'Z')) return;
    set(s, McbSignature(next), 0, uint16_t(McbSize(s) + McbSize(next) + 1));
  }
  if (McbSize(s) > n) {
    set(uint16_t(s + 1 + n), McbSignature(s), 0, uint16_t(McbSize(s) - n - 1));
    set(s, 'M', 0, n);
  }
  pc::PokeW(psp, uint16_t(kControlBlock + offsetof(SwapControlBlock, walkStart)), s);
  if (s == ControlWord(psp, offsetof(SwapControlBlock, environmentBlock)))
    pc::PokeW(psp, kPspEnvironment, uint16_t(s + 1));
  r.flags &= ~pc::kFlagCarry;
}

}  // namespace velkan::swap
