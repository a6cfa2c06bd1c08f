// Program swapping, the door's half: measuring and reserving the swap space, writing
// the door out, building the resident area, the handles and redirections, and putting
// everything back when the child has ended.
#include "shell/program_swap.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "rt/dos_unit.h"
#include "rt/files.h"
#include "shell/swap_internal.h"

namespace velkan {

namespace swap {

// Gets the door out of conventional memory while a child program runs and puts its handles,
// vectors and PSP bytes back afterwards. PrepareSwap measures the door's memory blocks and
// reserves room for them in EMS, XMS or a file. SpawnSwapped, which needs that reservation when it
// is to swap, writes the blocks out, lays the resident code and its data over part of the PSP,
// sets up handles, redirections and environment, and calls the start routine. Both work on one
// static control block, a copy of which goes into the PSP. Saved values are read from the PSP
// before its old bytes return.
pc::Registers Dos(pc::Registers r) {
  r.flags &= ~pc::kFlagCarry;
  pc::Intr(0x21, r);
  return r;
}
// Dos clears carry before each call, so a function that leaves the flag alone reads as a success.
bool DosFailed(const pc::Registers& r) {
  return (r.flags & pc::kFlagCarry) != 0;
}

// 'M' means that another memory control block follows, 'Z' that this is the last; other values
// mean a damaged chain.
uint8_t McbSignature(uint16_t mcb) {
  return pc::PeekB(mcb, 0);
}
uint16_t McbOwner(uint16_t mcb) {
  return pc::PeekW(mcb, 1);
}
// In paragraphs, without the control block's own paragraph, so a block takes up one more than
// this.
uint16_t McbSize(uint16_t mcb) {
  return pc::PeekW(mcb, 3);
}

// With no driver routine at the entry, the registers come back as from a driver that lacks the
// function: AX 0 and error 80h in BL. Callers therefore need only test AX for 1.
void CallXms(uint32_t entry, pc::Registers& r) {
  pc::Routine fn = pc::RoutineAt(pc::FarPtr::FromDword(entry));
  if (fn) {
    fn(r);
  } else {
    r.ax = 0;
    r.bl = 0x80;
  }
}

}  // namespace swap

namespace {

using namespace resident;
using swap::Dos;
using swap::DosFailed;
using swap::McbOwner;
using swap::McbSignature;
using swap::McbSize;
using swap::NextMcb;

using swap::kHandles;
using swap::kNotRedirected;
using swap::kPspEnvironment;
using swap::kPspHandleCount;
using swap::kPspHandlePtr;
using swap::kPspHandles;
using swap::kUnusedHandle;
// The resident code's image: the code at 31Ah, then one swap-in routine per method.
constexpr uint16_t kSwapInBytes = 168;
// Length of the code shared by all methods. It is copied in one stretch, so the swap-in code has
// to lie directly behind it in the PSP.
constexpr uint16_t kCodeBytes = kSwapInCode - kRecreateCode;
constexpr uint16_t kImageCodeOffset = 0x8000;  // in the program image, well above the PSP

// PrepareSwap starts this afresh and SpawnSwapped goes on with it, so the handle and the file name
// must survive between the two calls. A file handle of FFFFh means that the file is closed.
SwapControlBlock control;
// The PSP bytes that the resident area overlays, held here until the child has ended or the start
// has failed.
uint8_t savedPsp[kSaveTo - kSaveFrom];
pc::FarPtr codeImage;
bool codeImageSet = false;

// Positions in the swap space while writing.
uint16_t emsNextPage, emsParagraph;
// Byte offset of the next write in the XMS block; WriteDoorOut sets it to zero and WriteOut moves
// it on.
uint32_t xmsOffset;

uint16_t Psp() {
  pc::Registers r;
  r.ah = 0x62;
  return Dos(r).bx;
}

// DOS function 52h returns ES:BX, and the word just below that address is the segment of the first
// control block. If there is no usable answer the walk starts at the door's own block, and blocks
// lower in memory are not seen.
uint16_t FirstMcb(uint16_t own) {
  pc::Registers r;
  r.ah = 0x52;
  r = Dos(r);
  if (r.es == 0 && r.bx == 0) return own;
  uint16_t first = pc::PeekW(r.es, uint16_t(r.bx - 2));
  return McbSignature(first) == 'M' ? first : own;
}

// The image must start at or above the end of the resident area; otherwise building the area would
// overwrite the code still to be copied from it.
bool ResidentCodeFits(uint16_t psp) {
  return (ResidentCodeImage().Linear() >> 4) >= uint32_t(psp) + kParagraphs;
}

// A scratch place in conventional-memory reach for DOS and the drivers: the run-time
// library's transfer buffer, which lies outside what children get.
pc::FarPtr Scratch(uint16_t at = 0) {
  // Users share the buffer by offset: file names at 0, the XMS move record at 100h, a block
  // descriptor at 200h. The descriptor thus stays whole while the record that moves it is built.
  return rt::TransferBuffer() + at;
}

// --- the media ---------------------------------------------------------------------

bool EmsPresent() {
  // Only the vector's segment counts: an EMS driver is a device driver, with its name at offset
  // 0Ah of its header.
  pc::FarPtr v = pc::GetVector(0x67);
  return std::memcmp(pc::Mem(pc::FarPtr(v.seg, 0x0A)), "EMMXXXX0", 8) == 0;
}

pc::Registers Ems(uint16_t ax, uint16_t bx = 0, uint16_t dx = 0) {
  pc::Registers r;
  r.ax = ax;
  r.bx = bx;
  r.dx = dx;
  pc::Intr(0x67, r);
  return r;
}

bool ReserveEms(uint32_t total) {
  // The presence test comes first, so that interrupt 67h is not called when no driver stands
  // behind it.
  if (!EmsPresent() || Ems(0x4000).ah != 0) return false;
  pc::Registers v = Ems(0x4600);
  // The version is in BCD, so 30h is 3.0.
  if (v.ah != 0 || v.al < 0x30) return false;
  pc::Registers f = Ems(0x4100);
  if (f.ah != 0) return false;
  control.emsFrame = f.bx;
  // Paragraphs to 16 KB pages, rounded up: 401h paragraphs give 800h / 400h = 2 pages.
  pc::Registers a = Ems(0x4300, uint16_t((total + 0x3FF) / 0x400));
  if (a.ah != 0) return false;
  control.handle = a.dx;
  return true;
}

bool ReserveXms(uint32_t total) {
  pc::Registers r;
  r.ax = 0x4300;
  pc::Intr(0x2F, r);
  // The entry point may be asked for only after the driver has answered 80h here.
  if (r.al != 0x80) return false;
  r = pc::Registers();
  r.ax = 0x4310;
  pc::Intr(0x2F, r);
  control.xmsEntry = pc::FarPtr(r.es, r.bx).AsDword();
  pc::Registers a;
  a.ah = 0x09;
  // Paragraphs to kilobytes, rounded up: 41h paragraphs give 80h / 40h = 2 KB.
  a.dx = uint16_t((total + 0x3F) / 0x40);
  swap::CallXms(control.xmsEntry, a);
  if (a.ax != 1) return false;
  control.handle = a.dx;
  return true;
}

// Works from the name kept in the control block, so it can still delete the file after the handle
// has been closed.
void DeleteSwapFile() {
  pc::FarPtr name = Scratch();
  std::memcpy(pc::Mem(name), control.swapFileName, sizeof control.swapFileName);
  pc::Registers d;
  d.ah = 0x41;
  d.ds = name.seg;
  d.dx = name.ofs;
  Dos(d);
}

void CloseSwapFile() {
  // A second call does nothing, which lets ReleaseMedium run after TakeDoorOut has already closed
  // the file.
  if (control.handle == 0xFFFF) return;
  pc::Registers c;
  c.ah = 0x3E;
  c.bx = control.handle;
  Dos(c);
  control.handle = 0xFFFF;
}

bool ReserveFile(SwapOptions options, const rt::CountedString& name, uint32_t total) {
  pc::FarPtr buf = Scratch();
  // The zeros end the name, which is cut at 80 characters, and leave room for the file name that
  // function 5Ah appends to a directory.
  std::memset(pc::Mem(buf), 0, 128);
  for (int i = 0; i < name.Length() && i < 80; ++i) *pc::Mem(buf + uint16_t(i)) = name[i];
  pc::Registers c;
  c.ah = (options & optUniqueSwapFile) ? 0x5A : 0x3C;
  c.cx = (options & optHiddenSwapFile) ? 0x02 : 0x00;
  c.ds = buf.seg;
  c.dx = buf.ofs;
  c = Dos(c);
  if (DosFailed(c)) return false;
  control.handle = c.ax;
  // Copied after the call, because 5Ah writes the name it has made up into the buffer.
  std::memcpy(control.swapFileName, pc::Mem(buf), sizeof control.swapFileName);
  control.swapFileName[80] = 0;
  bool preallocate = (options & optNeverPreallocate) == 0;
  if (preallocate && (options & optNoPreallocateRemote)) {
    pc::Registers q;
    q.ax = 0x440A;
    q.bx = control.handle;
    q = Dos(q);
    // Bit 15 of DX marks a handle on a network drive. If the query itself fails, the file is still
    // preallocated.
    if (!DosFailed(q) && (q.dx & 0x8000)) preallocate = false;
  }
  if (!preallocate) return true;
  // Writing one byte at the last position gives the file its full length now, so a full disk shows
  // before the door is written out. For 100h paragraphs the position is 0FFFh and the file becomes
  // 4096 bytes long.
  uint32_t last = total * 16 - 1;
  pc::Registers s;
  s.ax = 0x4200;
  s.bx = control.handle;
  s.cx = uint16_t(last >> 16);
  s.dx = uint16_t(last);
  s = Dos(s);
  bool ok = !DosFailed(s) && ((uint32_t(s.dx) << 16) | s.ax) == last;
  if (ok) {
    pc::Registers w;
    w.ah = 0x40;
    w.bx = control.handle;
    w.cx = 1;
    w.ds = buf.seg;
    w.dx = buf.ofs;
    w = Dos(w);
    // On a full disk DOS reports no error but a smaller count, so the count is tested too.
    ok = !DosFailed(w) && w.ax == 1;
  }
  // WriteOut writes from the current file position, so it has to go back to the start.
  if (ok) {
    pc::Registers b;
    b.ax = 0x4200;
    b.bx = control.handle;
    ok = !DosFailed(Dos(b));
  }
  if (!ok) {
    CloseSwapFile();
    DeleteSwapFile();
  }
  return ok;
}

// Goes by control.method, which PrepareSwap sets only after a reservation has succeeded; for the
// other methods there is nothing to give back.
void ReleaseMedium() {
  switch (control.method) {
    case swapEms:
      Ems(0x4500, 0, control.handle);
      break;
    case swapXms: {
      pc::Registers r;
      r.ah = 0x0A;
      r.dx = control.handle;
      swap::CallXms(control.xmsEntry, r);
      break;
    }
    case swapFile:
      CloseSwapFile();
      DeleteSwapFile();
      break;
    default:
      break;
  }
}

// Writes the bytes at from to the medium at the running position.
bool WriteOut(pc::FarPtr from, uint32_t bytes) {
  // Lengths are expected in whole paragraphs. Each call continues where the last one ended, so the
  // order of the calls fixes the layout on the medium.
  switch (control.method) {
    case swapEms: {
      uint32_t done = 0;
      while (done < bytes) {
        // A full page means that the next one must be mapped into the frame first. With one
        // paragraph left and 48 bytes to write, 16 bytes fill this page and 32 go into the next.
        if (emsParagraph == swap::kEmsPageParagraphs) {
          if (Ems(0x4400, emsNextPage, control.handle).ah != 0) return false;
          ++emsNextPage;
          emsParagraph = 0;
        }
        uint32_t n = std::min<uint32_t>(bytes - done,
                                        uint32_t(swap::kEmsPageParagraphs - emsParagraph) * 16);
        std::memcpy(pc::Mem(pc::FarPtr(control.emsFrame, uint16_t(emsParagraph * 16))),
                    pc::Mem(from.Linear() + done), n);
        done += n;
        emsParagraph = uint16_t(emsParagraph + (n + 15) / 16);
      }
      return true;
    }
    case swapXms: {
      pc::FarPtr rec = Scratch(0x100);
      uint32_t lin = rec.Linear();
      pc::SetRawL(lin, bytes);
      // Source handle 0 makes the source address a segment:offset pair in conventional memory.
      pc::SetRawW(lin + 4, 0);
      pc::SetRawL(lin + 6, from.AsDword());
      pc::SetRawW(lin + 10, control.handle);
      pc::SetRawL(lin + 12, xmsOffset);
      pc::Registers r;
      r.ah = 0x0B;
      r.ds = rec.seg;
      r.si = rec.ofs;
      swap::CallXms(control.xmsEntry, r);
      xmsOffset += bytes;
      return r.ax == 1;
    }
    case swapFile: {
      auto piece = [](pc::FarPtr at, uint16_t n) {
        pc::Registers w;
        w.ah = 0x40;
        w.bx = control.handle;
        w.cx = n;
        w.ds = at.seg;
        w.dx = at.ofs;
        w = Dos(w);
        return !DosFailed(w) && w.ax == n;
      };
      // A single paragraph is written with its offset, as a descriptor in the scratch buffer
      // needs. Longer stretches go by segment alone and so must start at offset 0.
      if (bytes == 16) return piece(from, 16);
      uint32_t paragraphs = bytes / 16;
      uint16_t seg = from.seg;
      // DOS takes a 16-bit byte count, so a large block goes out in pieces; the segment moves on,
      // not the offset.
      while (paragraphs > swap::kFileLastPieceMax) {
        if (!piece(pc::FarPtr(seg, 0), uint16_t(swap::kFilePiece * 16))) return false;
        seg = uint16_t(seg + swap::kFilePiece);
        paragraphs -= swap::kFilePiece;
      }
      return paragraphs == 0 || piece(pc::FarPtr(seg, 0), uint16_t(paragraphs * 16));
    }
    default:
      return false;
  }
}

// The own block is counted without the resident area, which stays in memory. Other blocks include
// their control block: a size of 20h gives a count of 21h.
SwapBlockDescriptor Describe(uint16_t mcb, bool own, uint16_t toCome) {
  SwapBlockDescriptor d{};
  d.mcb = mcb;
  d.size = McbSize(mcb);
  d.offset = own ? kOwnBlockOffset : 0;
  d.count = own ? uint16_t(d.size - kParagraphs) : uint16_t(d.size + 1);
  d.toCome = toCome;
  return d;
}

// The own block is left out because it is handled separately, and so is an environment that stays
// in place. A leftAloneBlock of 0 excludes nothing further.
bool Countable(uint16_t mcb, uint16_t psp) {
  return McbOwner(mcb) == psp && mcb != control.ownBlock && mcb != control.leftAloneBlock;
}

// Returns 0 or the result code.
ShellResult WriteDoorOut(uint16_t psp) {
  emsNextPage = 0;
  // Counts as a full page, so the first write maps logical page 0.
  emsParagraph = swap::kEmsPageParagraphs;
  xmsOffset = 0;
  SwapBlockDescriptor current = Describe(control.ownBlock, true, control.otherBlocks);
  uint16_t searchFrom = control.walkStart;
  for (;;) {
    SwapBlockDescriptor next{};
    // The next block is looked up before the current one is written, because its descriptor
    // follows the current block's data. With two other blocks the medium holds: own data,
    // descriptor 1, data 1, descriptor 2, data 2. The own block's descriptor is not written;
    // BuildResidentArea puts it in the PSP.
    if (current.toCome) {
      uint16_t m = searchFrom;
      bool found = false;
      // The guard ends the walk if a damaged chain runs in a circle.
      for (int guard = 0; m != 0 && guard < 0x10000; ++guard) {
        uint8_t sig = McbSignature(m);
        if (sig != 'M' && sig != 'Z') break;
        if (Countable(m, psp)) {
          found = true;
          break;
        }
        if (sig == 'Z') break;
        m = NextMcb(m);
      }
      if (!found) {
        ReleaseMedium();
        return shellBlockNotFound;
      }
      next = Describe(m, false, uint16_t(current.toCome - 1));
      searchFrom = McbSignature(m) == 'Z' ? 0 : NextMcb(m);
    }
    bool ok = WriteOut(pc::FarPtr(uint16_t(current.mcb + current.offset / 16), 0),
                       uint32_t(current.count) * 16);
    if (ok && current.toCome) {
      std::memcpy(pc::Mem(Scratch(0x200)), &next, sizeof next);
      ok = WriteOut(Scratch(0x200), sizeof next);
    }
    if (!ok) {
      ReleaseMedium();
      return shellSwapWriteFailed;
    }
    if (!current.toCome) return 0;
    current = next;
  }
}

// Reads the table that KeepOnlyStandardHandles saved in the resident area, so it must run before
// RestoreSavedPsp.
void RestoreHandles(uint16_t psp) {
  for (uint16_t i = 0; i < kHandles; ++i)
    pc::PokeB(psp, uint16_t(kPspHandles + i), pc::PeekB(psp, uint16_t(kHandleTable + i)));
  pc::PokeW(psp, kPspHandleCount, pc::PeekW(psp, kHandleTableSize));
  pc::PokeL(psp, kPspHandlePtr, pc::PeekL(psp, kHandleTablePtr));
}

void RestoreSavedPsp(uint16_t psp) {
  std::memcpy(pc::Mem(pc::FarPtr(psp, kSaveFrom)), savedPsp, sizeof savedPsp);
}

// Opens the redirection file for a standard stream; the handle, or -(DOS error).
int OpenRedirection(uint16_t stream, pc::FarPtr name) {
  bool append = pc::PeekB(name) == '>';
  if (append) name = name + 1;
  pc::Registers r;
  r.ds = name.seg;
  r.dx = name.ofs;
  // Standard input must exist already: it is opened for reading and never created.
  if (stream == 0) {
    r.ax = 0x3D00;
    r = Dos(r);
    return DosFailed(r) ? -int(r.ax) : int(r.ax);
  }
  // Appending opens an existing file and moves to its end. If the open fails, control falls
  // through to creating the file.
  if (append) {
    r.ax = 0x3D02;
    pc::Registers o = Dos(r);
    if (!DosFailed(o)) {
      pc::Registers s;
      s.ax = 0x4202;
      s.bx = o.ax;
      Dos(s);
      return o.ax;
    }
  }
  r.ah = 0x3C;
  r.cx = 0;
  r = Dos(r);
  return DosFailed(r) ? -int(r.ax) : int(r.ax);
}

// Returns 0 or the DOS error; the streams already redirected are put back on failure.
uint16_t Redirect(uint16_t psp, const pc::FarPtr names[3]) {
  for (uint16_t i = 0; i < 3; ++i) {
    if (names[i].IsNil()) continue;
    uint16_t error = 0;
    int file = OpenRedirection(i, names[i]);
    if (file < 0) {
      error = uint16_t(-file);
    } else {
      pc::Registers d;
      // The duplicate keeps the original stream open for putting back later. With handles 0 to 4
      // in use, the file gets 5 and the duplicate 6; closing 5 below frees it for the next
      // redirection.
      d.ah = 0x45;
      d.bx = i;
      d = Dos(d);
      if (DosFailed(d)) {
        error = d.ax;
      } else {
        // Noted before the stream is replaced, so that a failure there can still be undone.
        pc::PokeW(psp, uint16_t(kStdDuplicates + 2 * i), d.ax);
        pc::Registers f;
        f.ah = 0x46;
        f.bx = uint16_t(file);
        f.cx = i;
        f = Dos(f);
        if (DosFailed(f)) error = f.ax;
      }
      // The stream now has its own reference to the file, so this handle is closed, whether or not
      // the redirection worked.
      pc::Registers c;
      c.ah = 0x3E;
      c.bx = uint16_t(file);
      Dos(c);
    }
    if (error) {
      swap::PutBackStandardStreams(psp);
      return error;
    }
  }
  return 0;
}

void BuildResidentArea(uint16_t psp) {
  pc::FarPtr image = ResidentCodeImage();
  std::memcpy(pc::Mem(pc::FarPtr(psp, kRecreateCode)), pc::Mem(image), kCodeBytes);
  // Index of the swap-in routine in the image, where they lie 168 bytes apart: the file routine,
  // index 3, starts 504 bytes behind the common code.
  uint16_t method = control.method == swapChain  ? 4
                    : control.method == swapFile ? 3
                                                 : control.method;
  std::memcpy(pc::Mem(pc::FarPtr(psp, kSwapInCode)),
              pc::Mem(image + uint16_t(kCodeBytes + method * kSwapInBytes)), kSwapInBytes);
  // The bare interrupt return is one byte of code.
  pc::PokeB(psp, kBareIret, 0xCF);
  pc::PlaceRoutine(pc::FarPtr(psp, kRecreateCode), swap::RecreateBlock);
  pc::PlaceRoutine(pc::FarPtr(psp, kBareIret), swap::BareIret);
  pc::PlaceRoutine(pc::FarPtr(psp, kStartCode), swap::StartRoutine);
  pc::PlaceRoutine(pc::FarPtr(psp, kSwapInCode), swap::SwapInRoutine(control.method));
  // This is a copy, so TakeDoorOut must have settled the method and the file handle before it is
  // made.
  std::memcpy(pc::Mem(pc::FarPtr(psp, kControlBlock)), &control, sizeof control);
  SwapBlockDescriptor own = Describe(control.ownBlock, true, control.otherBlocks);
  std::memcpy(pc::Mem(pc::FarPtr(psp, kDescriptor)), &own, sizeof own);
  pc::PokeW(psp, kRecreateAddress, kRecreateCode);
  pc::PokeW(psp, kExecResult, 0);
  pc::PokeW(psp, kExecFlags, 0);
}

void SetBlocks(uint16_t psp, bool leaveEnvironment) {
  // A control block lies one paragraph below its memory: a PSP at 1234h has its own at 1233h.
  control.ownBlock = uint16_t(psp - 1);
  control.environmentBlock = uint16_t(pc::PeekW(psp, kPspEnvironment) - 1);
  control.leftAloneBlock = leaveEnvironment ? control.environmentBlock : 0;
}

// --- running the child, phase by phase ----------------------------------------------

enum class Mode { kSwap, kNoSwap, kChain };
constexpr uint16_t kDosNoMemory = 0x08;

// Swap mode writes the door out and closes the swap file; chain mode takes the blocks
// over for the child; no-swap mode leaves the door where it is. 0 or the result code.
ShellResult TakeDoorOut(uint16_t psp, Mode mode, uint16_t environmentLength) {
  if (mode == Mode::kNoSwap) {
    control.method = swapNone;
    return 0;
  }
  if (mode == Mode::kChain) {
    control = SwapControlBlock{};
    control.method = swapChain;
    SetBlocks(psp, environmentLength == 0);
    control.walkStart = FirstMcb(control.ownBlock);
    return 0;
  }
  if (ShellResult e = WriteDoorOut(psp)) return e;
  // A failed close counts as a failed write, since DOS may put the last data on disk only then.
  // The handle is marked closed first, so just the delete remains.
  if (control.method == swapFile) {
    pc::Registers c;
    c.ah = 0x3E;
    c.bx = control.handle;
    c = Dos(c);
    control.handle = 0xFFFF;
    if (DosFailed(c)) {
      DeleteSwapFile();
      return shellSwapWriteFailed;
    }
  }
  // Logical page FFFFh unmaps the page that the writing left in the frame.
  if (control.method == swapEms) Ems(0x4400, 0xFFFF, control.handle);
  return 0;
}

// The handle table is saved and the child inherits only the five standard handles.
void KeepOnlyStandardHandles(uint16_t psp) {
  for (uint16_t i = 0; i < kHandles; ++i)
    pc::PokeB(psp, uint16_t(kHandleTable + i), pc::PeekB(psp, uint16_t(kPspHandles + i)));
  pc::PokeW(psp, kHandleTableSize, pc::PeekW(psp, kPspHandleCount));
  pc::PokeL(psp, kHandleTablePtr, pc::PeekL(psp, kPspHandlePtr));
  pc::PokeW(psp, kPspHandleCount, kHandles);
  uint16_t version = rt::DosVersion();
  // From DOS 3.30 a program can have a larger handle table outside its PSP. The first five entries
  // are then brought back into the PSP and the pointer set to it.
  bool dos333 =
      rt::DosMajor(version) > 3 || (rt::DosMajor(version) == 3 && rt::DosMinor(version) >= 33);
  pc::FarPtr table = pc::FarPtr::FromDword(pc::PeekL(psp, kPspHandlePtr));
  if (dos333 && table != pc::FarPtr(psp, kPspHandles)) {
    for (uint16_t i = 0; i < 5; ++i)
      pc::PokeB(psp, uint16_t(kPspHandles + i), pc::PeekB(table + i));
    pc::PokeL(psp, kPspHandlePtr, pc::FarPtr(psp, kPspHandles).AsDword());
  }
  // The files are not closed, only hidden from the child; RestoreHandles brings the entries back.
  for (uint16_t i = 5; i < kHandles; ++i) pc::PokeB(psp, uint16_t(kPspHandles + i), kUnusedHandle);
  for (uint16_t i = 0; i < 3; ++i) pc::PokeW(psp, uint16_t(kStdDuplicates + 2 * i), kNotRedirected);
}

// Handles 5 to 10, where the saved duplicates now are, wait at B0h for the child's end.
void HideHandles5To10(uint16_t psp) {
  // Must run after Redirect, whose duplicates land in these slots.
  for (uint16_t h = 0; h < 6; ++h) {
    pc::PokeB(psp, uint16_t(kHandles5To10 + h), pc::PeekB(psp, uint16_t(kPspHandles + 5 + h)));
    pc::PokeB(psp, uint16_t(kPspHandles + 5 + h), kUnusedHandle);
  }
}

// The command tail, the file control blocks and the program path.
void WriteExecData(uint16_t psp, const rt::CountedString& program,
                   const rt::CountedString& arguments) {
  // The count byte, at most 126 characters and the closing carriage return fill the 128 bytes DOS
  // has for a tail.
  int tailLength = arguments.Length() > 126 ? 126 : arguments.Length();
  pc::PokeB(psp, kCommandTail, uint8_t(tailLength));
  for (int i = 0; i < tailLength; ++i) pc::PokeB(psp, uint16_t(kCommandTail + 1 + i), arguments[i]);
  pc::PokeB(psp, uint16_t(kCommandTail + 1 + tailLength), 0x0D);
  pc::PokeB(psp, kOwnTail, 0);
  pc::PokeB(psp, kOwnTail + 1, 0x0D);
  std::memset(pc::Mem(pc::FarPtr(psp, kFcb1)), 0, 32);
  pc::Registers f;
  f.ax = 0x2901;
  f.ds = psp;
  f.si = kCommandTail + 1;
  f.es = psp;
  f.di = kFcb1;
  f = Dos(f);
  // AX is loaded again because the first call returned its result in AL. SI is kept: it now points
  // behind the first name, so this call parses the second argument.
  f.ax = 0x2901;
  f.es = psp;
  f.di = kFcb2;
  Dos(f);
  for (int i = 0; i < 82; ++i) pc::PokeB(psp, uint16_t(kProgramPath + i), 0);
  for (int i = 0; i < program.Length() && i < 81; ++i)
    pc::PokeB(psp, uint16_t(kProgramPath + i), program[i]);
}

struct ChildEnvironment {
  uint16_t segment = 0;     // for the EXEC block; 0 = the door's
  uint16_t keep = 0;        // paragraphs the own block shrinks to; 0 = as it is
  uint16_t copyLength = 0;  // bytes the start routine copies to 580h
  bool ownCopy = false;     // a DOS block made for the environment, freed afterwards
};

// Returns 0 when DOS has no block that large, which no real block's segment can be.
uint16_t AllocateDosBlock(uint16_t paragraphs) {
  pc::Registers r;
  r.ah = 0x48;
  r.bx = paragraphs;
  r = Dos(r);
  return DosFailed(r) ? 0 : r.ax;
}

void FreeDosBlock(uint16_t segment) {
  pc::Registers r;
  r.ah = 0x49;
  r.es = segment;
  Dos(r);
}

// The environment segment and the memory to keep, and the EXEC block around them. In
// no-swap mode the block itself is the child's environment, which DOS reads from its
// segment: one that does not start on a paragraph gets a copy that does. False when
// that copy finds no memory.
bool ChooseEnvironment(uint16_t psp, Mode mode, uint16_t length, pc::FarPtr block,
                       ChildEnvironment& env) {
  // With no environment of its own the child gets segment 0, which tells EXEC to pass on the
  // parent's.
  if (length == 0) {
    env.keep = mode == Mode::kNoSwap ? 0 : kParagraphs;
  } else if (mode == Mode::kNoSwap) {
    uint32_t at = block.Linear();
    if (at % 16 == 0) {
      env.segment = uint16_t(at >> 4);
    } else {
      // Rounded up to whole paragraphs: 161 bytes take 11.
      env.segment = AllocateDosBlock(uint16_t((uint32_t(length) + 15) / 16));
      if (env.segment == 0) return false;
      std::memmove(pc::Mem(pc::FarPtr(env.segment, 0)), pc::Mem(block), length);
      env.ownCopy = true;
    }
  } else {
    env.segment = uint16_t(psp + kParagraphs);
    // The environment follows the resident area, so the block keeps room for both. The length is
    // rounded up to words, then to paragraphs: 257 bytes are 129 words and take 17 paragraphs.
    env.keep = uint16_t(kParagraphs + ((length + 1) / 2 + 7) / 8);
    env.copyLength = length;
  }
  // The EXEC parameter block: the environment segment as a word, then far pointers to the tail and
  // the two file control blocks at offsets 2, 6 and 10.
  uint32_t pb = pc::FarPtr(psp, kExecBlock).Linear();
  pc::SetRawW(pb, env.segment);
  pc::SetRawL(pb + 2, pc::FarPtr(psp, kCommandTail).AsDword());
  pc::SetRawL(pb + 6, pc::FarPtr(psp, kFcb1).AsDword());
  pc::SetRawL(pb + 10, pc::FarPtr(psp, kFcb2).AsDword());
  return true;
}

// The door's stack, as the resident code would find it to return, and the divide-error
// vector on the bare interrupt return.
void MoveStackIntoResidentArea(uint16_t psp) {
  // Interrupts stay off so that none arrives while the stack values and the vector are only half
  // changed.
  bool was = pc::DisableInterrupts();
  pc::PokeW(psp, kDoorStack, uint16_t(pc::ProgramCodeSegment()));
  pc::PokeW(psp, kDoorStack + 2, 0xFFFE);
  pc::PokeL(psp, kDivideVector, pc::GetVector(0).AsDword());
  // The old handler may lie in memory that the child gets, so a divide error must not lead there.
  // BackInTheDoor sets the saved vector again.
  pc::SetVector(0, pc::FarPtr(psp, kBareIret));
  pc::PokeW(psp, kReturnSp, uint16_t(kStackTop - 4));
  pc::RestoreInterrupts(was);
}

void RunStartRoutine(uint16_t psp, const ChildEnvironment& env, pc::FarPtr block) {
  // The start routine takes its arguments in registers: the PSP in DS, the paragraphs to keep in
  // BX, the bytes to copy in CX and the environment's address in ES:DI. BuildResidentArea must
  // have placed it.
  pc::Registers s;
  s.ds = psp;
  s.bx = env.keep;
  s.cx = env.copyLength;
  s.es = block.seg;
  s.di = block.ofs;
  if (pc::Routine start = pc::RoutineAt(pc::FarPtr(psp, kStartCode))) start(s);
}

// Handles, vectors and the resident area's bytes as they were; the child's end.
ShellResult BackInTheDoor(uint16_t psp) {
  // Result and flags lie in the resident area, so they are fetched before the old PSP bytes cover
  // them.
  uint16_t execResult = pc::PeekW(psp, kExecResult);
  uint16_t execFlags = pc::PeekW(psp, kExecFlags);
  RestoreHandles(psp);
  pc::SetVector(0, pc::FarPtr::FromDword(pc::PeekL(psp, kDivideVector)));
  RestoreSavedPsp(psp);
  // Carry means that DOS did not start the child: error 2, file not found, gives 0302h.
  if (execFlags & pc::kFlagCarry) return ShellResult(shellExecRefused | (execResult & 0xFF));
  pc::Registers c;
  // Function 4Dh gives the exit code in AL and the way the child ended in AH, 0 to 3, and reports
  // them only once.
  c.ah = 0x4D;
  return Dos(c).ax;
}

}  // namespace

pc::FarPtr ResidentCodeImage() {
  return codeImageSet ? codeImage : pc::FarPtr(pc::ProgramCodeSegment(), kImageCodeOffset);
}

// A nil pointer goes back to the default place in the program's code segment.
void SetResidentCodeImage(pc::FarPtr at) {
  codeImage = at;
  codeImageSet = !at.IsNil();
}

const SwapControlBlock& CurrentSwapControlBlock() {
  return control;
}

// Returns the method reserved, -1 if no allowed medium has room, or -2 if the resident area would
// reach into the code image.
int PrepareSwap(SwapOptions options, const rt::CountedString& swapFileName) {
  uint16_t psp = Psp();
  if (!ResidentCodeFits(psp)) return -2;
  control = SwapControlBlock{};
  SetBlocks(psp, (options & optInheritEnvironment) != 0);
  uint32_t total = uint32_t(McbSize(control.ownBlock)) - kParagraphs;
  uint16_t m = FirstMcb(control.ownBlock);
  for (int guard = 0; guard < 0x10000; ++guard) {
    uint8_t sig = McbSignature(m);
    if (sig != 'M' && sig != 'Z') break;
    if (Countable(m, psp)) {
      if (control.otherBlocks == 0) control.walkStart = m;
      ++control.otherBlocks;
      // Two paragraphs more than the size: the block's control block and the descriptor written
      // ahead of its data.
      total += uint32_t(McbSize(m)) + 2;
    }
    if (sig == 'Z') break;
    m = NextMcb(m);
  }
  SwapMethod order[3] = {swapEms, swapXms, swapFile};
  if (options & optXmsBeforeEms) {
    order[0] = swapXms;
    order[1] = swapEms;
  }
  // The first medium that is both allowed and able to hold the total wins; the file comes last in
  // either order.
  for (SwapMethod medium : order) {
    bool ok = false;
    if (medium == swapEms && (options & optSwapEms)) ok = ReserveEms(total);
    if (medium == swapXms && (options & optSwapXms)) ok = ReserveXms(total);
    if (medium == swapFile && (options & optSwapFile))
      ok = ReserveFile(options, swapFileName, total);
    if (ok) {
      control.method = medium;
      return medium;
    }
  }
  control.method = swapChain;
  return -1;
}

ShellResult SpawnSwapped(SwapOptions options, const rt::CountedString& program,
                         const rt::CountedString& arguments, uint16_t environmentLength,
                         pc::FarPtr environment, pc::FarPtr stdinName, pc::FarPtr stdoutName,
                         pc::FarPtr stderrName) {
  uint16_t psp = Psp();
  if (!ResidentCodeFits(psp)) return shellNoResidentArea;
  // Options above kNoSwap and below 8000h ask for swapping; whatever is left runs the child with
  // the door in place.
  Mode mode = options == kChainMode                   ? Mode::kChain
              : options > kNoSwap && options < 0x8000 ? Mode::kSwap
                                                      : Mode::kNoSwap;
  if (mode == Mode::kSwap && control.method != swapEms && control.method != swapXms &&
      control.method != swapFile)
    return shellNoMediumReserved;

  std::memcpy(savedPsp, pc::Mem(pc::FarPtr(psp, kSaveFrom)), sizeof savedPsp);
  if (ShellResult e = TakeDoorOut(psp, mode, environmentLength)) return e;
  BuildResidentArea(psp);
  ChildEnvironment env;
  if (!ChooseEnvironment(psp, mode, environmentLength, environment, env)) {
    // Only no-swap mode can fail here, so there is no medium to release, and the handles have not
    // been touched yet. The result is 0308h.
    RestoreSavedPsp(psp);
    return ShellResult(shellExecRefused | kDosNoMemory);
  }
  KeepOnlyStandardHandles(psp);
  const pc::FarPtr names[3] = {stdinName, stdoutName, stderrName};
  if (uint16_t error = Redirect(psp, names)) {
    // Undone with the handles first, since their saved table is lost once the old PSP bytes are
    // back. A swap file is closed by now, so ReleaseMedium just deletes it.
    RestoreHandles(psp);
    RestoreSavedPsp(psp);
    if (env.ownCopy) FreeDosBlock(env.segment);
    if (mode == Mode::kSwap) ReleaseMedium();
    return ShellResult(shellBadRedirection | (error & 0xFF));
  }
  HideHandles5To10(psp);
  WriteExecData(psp, program, arguments);
  MoveStackIntoResidentArea(psp);
  RunStartRoutine(psp, env, environment);
  if (env.ownCopy) FreeDosBlock(env.segment);
  return BackInTheDoor(psp);
}

}  // namespace velkan
