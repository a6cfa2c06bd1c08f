// DOS's handle services: the job file table and the system file table, open, create,
// close, read, write, seek, duplicate, IOCTL, file times and record locks.
#include <algorithm>
#include <cctype>
#include <cstring>

#include "pc/clock.h"
#include "pc/dos_internal.h"

namespace pc::dos {

// Packs a local time into DOS's two words: year since 1980, month and day in 7, 4 and 5 bits, and
// hour, minute and half seconds in 5, 6 and 5 bits. 1999-12-31 23:59:59 gives date 279Fh and time
// BF7Dh; the odd second is lost, so it reads back as 58.
void DosStamp(int64_t localMicros, uint16_t& time, uint16_t& date) {
  DateTime t = FromMicros(localMicros);
  // The year field cannot go below 1980, so earlier times all become 1980-01-01 00:00 (date
  // 0021h).
  if (t.year < 1980) {
    time = 0;
    date = (1 << 5) | 1;
    return;
  }
  // Seven bits hold at most 127, so a year after 2107 is held at 2107 to keep the shift by 9 from
  // losing its high bits; month and day stay as they were.
  uint16_t y = uint16_t(t.year > 2107 ? 127 : t.year - 1980);
  date = uint16_t((y << 9) | (t.month << 5) | t.day);
  time = uint16_t((t.hour << 11) | (t.minute << 5) | (t.second / 2));
}

// The reverse of DosStamp. The words come from the program and may hold anything, so each field is
// brought into its own range first: a date of 0 becomes 1980-01-01, and a seconds field of 31 (62
// seconds) becomes 59.
int64_t FromStamp(uint16_t time, uint16_t date) {
  DateTime t;
  t.year = uint16_t(1980 + (date >> 9));
  t.month = uint8_t(std::clamp((date >> 5) & 15, 1, 12));
  t.day = uint8_t(std::clamp(date & 31, 1, 31));
  t.hour = uint8_t(std::min(time >> 11, 23));
  t.minute = uint8_t(std::min((time >> 5) & 63, 59));
  t.second = uint8_t(std::min((time & 31) * 2, 59));
  return ToMicros(t);
}

namespace {

// Gives the lowest free slot in the current process's job file table, or -1 when it is full. The
// slot is not marked as taken, so the caller must fill it before anything else looks for one.
int FreeHandle() {
  uint16_t psp = S().psp;
  for (uint16_t h = 0; h < JftSize(psp); ++h)
    if (JftEntry(psp, h) == 0xFF) return h;
  return -1;
}

// Finds a system file table entry with no references, or adds one. The search starts at 5 because
// entries 0 to 4 are the standard streams, even while nobody refers to them. An added entry can
// move the whole vector, so OpenFile pointers and references taken earlier must not be used
// afterwards.
int NewEntry() {
  auto& sft = S().sft;
  for (size_t i = 5; i < sft.size(); ++i)
    if (sft[i].refs == 0) return int(i);
  // With at most 255 entries the highest index is 254, which keeps FFh free to mean an unused slot
  // in the job file table.
  if (sft.size() >= kMaxOpenFiles) return -1;
  sft.emplace_back();
  return int(sft.size() - 1);
}

// Drops one reference to a system file table entry. The host file is closed with the last one, so
// duplicated and inherited handles keep it open. An index out of range or an entry already at 0 is
// ignored, so the count never goes negative here.
void Release(uint8_t index) {
  auto& sft = S().sft;
  if (index >= sft.size() || sft[index].refs == 0) return;
  OpenFile& f = sft[index];
  // Entries that are not files keep their kind at 0 references, so StandardJft can take the
  // standard streams up again.
  if (--f.refs == 0 && f.kind == Kind::kFile && Files()) {
    Files()->Close(f.fd);
    f = OpenFile();
  }
}

bool IsDeviceName(const std::string& name, Kind& kind) {
  // The name is cut at its first dot, so "con.txt" is the console just as "CON" is. AUX and PRN
  // are answered as NUL: output to them is dropped and reading gives end of file.
  std::string base = Upper(name.substr(0, name.find('.')));
  if (base == "NUL" || base == "AUX" || base == "PRN") {
    kind = Kind::kNul;
    return true;
  }
  if (base == "CON") {
    kind = Kind::kCon;
    return true;
  }
  return false;
}

// An installed sink takes all console output in place of the host, standard error included.
void StdWrite(Kind kind, const uint8_t* p, uint32_t n) {
  if (S().sink) {
    S().sink(p, n);
    return;
  }
  if (HostFiles* hf = Files()) {
    uint32_t put;
    hf->Write(kind == Kind::kStderr ? 2 : 1, p, n, put);
  }
}

// Reads through a buffer of its own and copies just the bytes that arrived into the program's
// memory, so a failed read leaves that memory untouched. Success with got at 0 is how the program
// sees end of file, and NUL gives that at once.
uint16_t ReadHandle(uint16_t handle, FarPtr to, uint16_t n, uint16_t& got) {
  got = 0;
  OpenFile* f = FileOf(handle);
  if (!f) return 0x06;
  if (f->kind == Kind::kNul || n == 0) return 0;
  if (f->kind == Kind::kStdout || f->kind == Kind::kStderr) return 0x05;
  if (f->kind == Kind::kFile && (f->mode & 7) == 1) return 0x05;
  std::vector<uint8_t> buf(n);
  uint32_t g = 0;
  // Standard input and the console both read from host descriptor 0.
  int fd = f->kind == Kind::kFile ? f->fd : 0;
  if (uint16_t c = Files()->Read(fd, buf.data(), n, g)) return c;
  uint32_t lin = to.Linear();
  for (uint32_t i = 0; i < g; ++i) *Mem(lin + i) = buf[i];
  got = uint16_t(g);
  return 0;
}

uint16_t WriteHandle(uint16_t handle, FarPtr from, uint16_t n, uint16_t& put) {
  put = 0;
  OpenFile* f = FileOf(handle);
  if (!f) return 0x06;
  std::vector<uint8_t> buf(n);
  uint32_t lin = from.Linear();
  for (uint32_t i = 0; i < n; ++i) buf[i] = *Mem(lin + i);
  switch (f->kind) {
    case Kind::kNul:
      put = n;
      return 0;
    case Kind::kStdin:
      return 0x05;
    case Kind::kStdout:
    case Kind::kStderr:
    case Kind::kCon:
      if (n) StdWrite(f->kind, buf.data(), n);
      put = n;
      return 0;
    case Kind::kFile:
      break;
  }
  // Access 0 in the low three bits of the mode is read-only. The test stands before the
  // zero-length case because that one changes the file too.
  if ((f->mode & 7) == 0) return 0x05;
  f->written = true;
  // In DOS a write of no bytes sets the file's length to the current position, cutting or
  // extending it.
  if (n == 0) return Files()->TruncateHere(f->fd);
  uint32_t p = 0;
  if (uint16_t c = Files()->Write(f->fd, buf.data(), n, p)) return c;
  put = uint16_t(p);
  return 0;
}

// Eight upper-case hexadecimal digits taken from the clock and a call counter. The counter makes
// the mixed value differ between two calls within one microsecond. CreateUnique also parses the
// result as a 32-bit number, so it must stay at no more than eight hexadecimal digits.
std::string UniqueName() {
  static uint32_t counter = 0;
  uint64_t v = uint64_t(ClockMicros()) ^ (uint64_t(++counter) * 0x9E3779B1u);
  static const char hex[] = "0123456789ABCDEF";
  std::string s;
  for (int i = 0; i < 8; ++i) s.push_back(hex[(v >> (i * 4 + 3)) & 15]);
  return s;
}

// --- the functions -----------------------------------------------------------------

void Create(Registers& r) {
  // AH 3Ch replaces an existing file, while 5Bh fails with 50h if there is one. Both open for
  // reading and writing, and CX carries the attributes.
  uint16_t handle = 0;
  uint16_t code = OpenFileAt(ReadAsciiz(FarPtr(r.ds, r.dx)), 0x02,
                             r.ah == 0x3C ? How::kCreate : How::kCreateNew, r.cx, handle);
  Answer(r, code, handle);
}

void Open(Registers& r) {
  uint16_t handle = 0;
  uint16_t code = OpenFileAt(ReadAsciiz(FarPtr(r.ds, r.dx)), r.al, How::kOpen, 0, handle);
  Answer(r, code, handle);
}

// A hidden file made unique is the program's scratch (a swap file): private to the user
// and marked in use while the program lives, so the next program to make one in that
// folder removes what a killed program left.
void CreateUnique(Registers& r) {
  FarPtr at(r.ds, r.dx);
  std::string dir = ReadAsciiz(at);
  // A separator is added unless the path ends in one or in a colon: "C:" must stay relative to the
  // drive's current folder, and "C:\" would mean its root.
  if (!dir.empty() && !IsSep(dir.back()) && dir.back() != ':') dir += "\\";
  DosPath p;
  std::string host;
  uint16_t handle = 0;
  uint16_t code = DirOf(dir.empty() ? "." : dir, p, host, true);
  bool scratch = (r.cx & kAttrHidden) != 0;
  if (!code && scratch) Files()->RemoveAbandonedScratch(host);
  for (int tries = 0; !code && tries < 64; ++tries) {
    std::string name =
        scratch ? ScratchName(uint32_t(std::stoul(UniqueName(), nullptr, 16))) : UniqueName();
    code =
        OpenFileAt(dir + name, 0x02, scratch ? How::kCreateScratch : How::kCreateNew, r.cx, handle);
    // 50h means the name is already taken, so the code is cleared and another name is tried; any
    // other error ends the loop.
    if (code == 0x50) {
      code = 0;
      continue;
    }
    if (!code) {
      // The program passed just a folder, and learns the file's name from the full path written
      // back to the same buffer.
      WriteAsciiz(at, dir + name);
      break;
    }
  }
  Answer(r, code, handle);
}

void Close(Registers& r) {
  uint16_t psp = S().psp;
  if (!FileOf(r.bx)) {
    Fail(r, 0x06);
    return;
  }
  // The entry number is read before the slot is freed, since FFh then overwrites it. Other handles
  // on the same entry stay open.
  uint8_t b = JftEntry(psp, r.bx);
  JftEntry(psp, r.bx) = 0xFF;
  Release(b);
  Ok(r);
}

void Read(Registers& r) {
  uint16_t got = 0;
  uint16_t code = ReadHandle(r.bx, FarPtr(r.ds, r.dx), r.cx, got);
  Answer(r, code, got);
}

void Write(Registers& r) {
  uint16_t put = 0;
  uint16_t code = WriteHandle(r.bx, FarPtr(r.ds, r.dx), r.cx, put);
  Answer(r, code, put);
}

void Seek(Registers& r) {
  OpenFile* f = FileOf(r.bx);
  if (!f) {
    Fail(r, 0x06);
    return;
  }
  if (r.al > 2) {
    Fail(r, 0x01);
    return;
  }
  // Devices have no position, so a seek on one succeeds and answers 0.
  if (f->kind != Kind::kFile) {
    r.ax = r.dx = 0;
    Ok(r);
    return;
  }
  uint32_t raw = (uint32_t(r.cx) << 16) | r.dx;
  // CX:DX is unsigned from the start of the file, so offsets above 2 GiB work, and signed from the
  // current position or the end. FFFF:FFFEh is 4294967294 with AL 0 and -2 with AL 1 or 2.
  int64_t off = r.al == 0 ? int64_t(raw) : int64_t(int32_t(raw));
  int64_t pos = 0;
  uint16_t code = Files()->Seek(f->fd, off, r.al, pos);
  if (!code) {
    r.dx = uint16_t(uint64_t(pos) >> 16);
    r.ax = uint16_t(pos);
    Ok(r);
  } else {
    Fail(r, code);
  }
}

// IOCTL on a drive: 4408h removable, 4409h remote.
void DriveIoctl(Registers& r) {
  uint8_t drive;
  if (uint16_t c = DriveArg(r.bl, drive)) {
    Fail(r, c);
    return;
  }
  if (r.al == 0x08) {
    r.ax = 1;  // fixed disk
  } else {
    r.dx = Files()->IsRemote(S().config.drives[drive]) ? 0x1000 : 0;
  }
  Ok(r);
}

// IOCTL on a handle: 4400h device information, 4401h, 4406h/4407h status, 440Ah remote,
// 440Bh retry count.
void HandleIoctl(Registers& r) {
  OpenFile* f = FileOf(r.bx);
  if (!f) {
    Fail(r, 0x06);
    return;
  }
  bool device = f->kind != Kind::kFile;
  switch (r.al) {
    case 0x00:
      if (f->kind == Kind::kNul) {
        r.dx = 0x8084;
      } else if (device) {
        r.dx = 0x80D3;  // CON: standard input and output
      } else {
        // For a file the low bits carry the drive (0 = A:), and bit 6 is set until the handle's
        // entry has been written to.
        r.dx = uint16_t(f->drive | (f->written ? 0 : 0x40));
      }
      r.ax = r.dx;
      break;
    case 0x06:
    case 0x07:
      r.al = f->kind == Kind::kNul && r.al == 0x06 ? 0 : 0xFF;
      break;
    case 0x0A:
      // Bit 15: the file lies on a remote drive.
      r.dx = !device && Files()->IsRemote(f->hostPath) ? 0x8000 : 0;
      break;
    default:
      break;
  }
  Ok(r);
}

// Both forms make a second slot refer to the same entry, so the two handles share one file
// position and mode. 45h picks the lowest free slot, 46h takes the one in CX and closes what it
// held.
void Duplicate(Registers& r) {
  uint16_t psp = S().psp;
  if (!FileOf(r.bx)) {
    Fail(r, 0x06);
    return;
  }
  uint8_t b = JftEntry(psp, r.bx);
  int slot;
  if (r.ah == 0x45) {
    slot = FreeHandle();
    if (slot < 0) {
      Fail(r, 0x04);
      return;
    }
  } else {
    if (r.cx >= JftSize(psp)) {
      Fail(r, 0x06);
      return;
    }
    slot = r.cx;
    // Without this exit, a handle duplicated onto itself could lose its last reference and close
    // its file before the count went up again.
    if (slot == r.bx) {
      Ok(r);
      return;
    }
    uint8_t old = JftEntry(psp, uint16_t(slot));
    JftEntry(psp, uint16_t(slot)) = 0xFF;
    // If the target already referred to the same entry, BX's slot still holds a reference, so this
    // release cannot close the file.
    if (old != 0xFF) Release(old);
  }
  JftEntry(psp, uint16_t(slot)) = b;
  S().sft[b].refs++;
  if (r.ah == 0x45) r.ax = uint16_t(slot);
  Ok(r);
}

void FileTimes(Registers& r) {
  OpenFile* f = FileOf(r.bx);
  if (!f) {
    Fail(r, 0x06);
    return;
  }
  if (f->kind != Kind::kFile) {
    r.cx = r.dx = 0;
    Ok(r);
    return;
  }
  uint16_t code = 0;
  if (r.al == 0) {
    int64_t t = 0;
    code = Files()->FileTime(f->fd, t);
    // Time goes to CX and date to DX, written straight into the registers.
    if (!code) DosStamp(t, r.cx, r.dx);
  } else if (r.al == 1) {
    code = Files()->SetFileTime(f->fd, FromStamp(r.cx, r.dx));
  } else {
    code = 0x01;
  }
  if (code)
    Fail(r, code);
  else
    Ok(r);
}

void LockUnlock(Registers& r) {
  OpenFile* f = FileOf(r.bx);
  if (!f) {
    Fail(r, 0x06);
    return;
  }
  if (r.al > 1) {
    Fail(r, 0x01);
    return;
  }
  if (f->kind != Kind::kFile) {
    Ok(r);
    return;
  }
  uint32_t off = (uint32_t(r.cx) << 16) | r.dx;
  uint32_t len = (uint32_t(r.si) << 16) | r.di;
  // AL 0 locks and 1 unlocks. The offset comes in CX:DX and the length in SI:DI, high word first.
  uint16_t code = Files()->LockRange(f->fd, off, len, r.al == 0);
  if (code)
    Fail(r, code);
  else
    Ok(r);
}

void Commit(Registers& r) {
  // WriteHandle passes data to the host within the call and buffers none across calls, so just the
  // handle is checked.
  if (FileOf(r.bx))
    Ok(r);
  else
    Fail(r, 0x06);
}

}  // namespace

FarPtr Jft(uint16_t psp) {
  // The table is found through the far pointer in the PSP, not at a fixed place, so a program that
  // moves or enlarges its table is followed.
  return FarPtr::FromDword(RawL((uint32_t(psp) << 4) + psp::kJftPtr));
}
uint16_t JftSize(uint16_t psp) {
  uint16_t n = RawW((uint32_t(psp) << 4) + psp::kJftSize);
  return n ? n : psp::kHandles;
}
uint8_t& JftEntry(uint16_t psp, uint16_t h) {
  // A reference into the program's memory with no range check; callers must keep h below JftSize.
  return *Mem(Jft(psp) + h);
}
// The common path of every open and create. The free slot and entry are merely looked up at first
// and filled in at the end, so an early error return has nothing to undo but the host descriptor.
uint16_t OpenFileAt(const std::string& name, uint8_t mode, How how, uint16_t attr,
                    uint16_t& handle) {
  uint8_t access = mode & 7, share = (mode >> 4) & 7;
  if (access > 2 || share > 4) return 0x0C;
  DosPath p;
  if (uint16_t c = ParsePath(name, p)) return c;
  // A path without parts is a drive's root folder, which cannot be opened or created as a file.
  if (p.parts.empty()) return how == How::kOpen ? 0x02 : 0x05;
  int slot = FreeHandle();
  if (slot < 0) return 0x04;
  int index = NewEntry();
  if (index < 0) return 0x04;
  OpenFile& f = S().sft[size_t(index)];
  Kind kind;
  if (IsDeviceName(p.parts.back(), kind)) {
    f = OpenFile();
    f.kind = kind;
    f.refs = 1;
    f.mode = mode;
    JftEntry(S().psp, uint16_t(slot)) = uint8_t(index);
    handle = uint16_t(slot);
    return 0;
  }
  HostFiles* hf = Files();
  std::string host;
  if (uint16_t c = HostPathOf(p, host)) return c;
  HostFileInfo info;
  bool exists = hf->Info(host, info) == 0;
  if (exists && info.isDir) return 0x05;
  if (how == How::kOpen && !exists) return 0x02;
  if ((how == How::kCreateNew || how == How::kCreateScratch) && exists) return 0x50;
  // A read-only file may be opened just for reading; creating over it would destroy its contents.
  if (exists && info.readOnly && (access != 0 || how != How::kOpen)) return 0x05;
  HostAccess ha = access == 0   ? HostAccess::kRead
                  : access == 1 ? HostAccess::kWrite
                                : HostAccess::kReadWrite;
  HostCreate hc = how == How::kOpen            ? HostCreate::kOpenExisting
                  : how == How::kCreate        ? HostCreate::kCreateOrOpen
                  : how == How::kCreateScratch ? HostCreate::kCreateScratch
                                               : HostCreate::kCreateNew;
  int fd = -1;
  if (uint16_t c = hf->Open(host, ha, hc, (attr & kAttrReadOnly) != 0, fd)) return c;
  // Compatibility mode is treated as deny-none: the processes here are separate
  // programs, and FCB-era compatibility semantics would only refuse them.
  ShareClaim claim;
  claim.reads = access != 1;
  claim.writes = access != 0;
  // Share 1 denies both, 2 denies writing, 3 denies reading and 4 denies nothing.
  claim.denyRead = share == 1 || share == 3;
  claim.denyWrite = share == 1 || share == 2;
  if (uint16_t c = hf->ClaimShare(fd, claim)) {
    hf->Close(fd);
    return c;
  }
  if (how == How::kCreate) {
    int64_t pos;
    // TruncateHere cuts at the current position, so the file is first set to its start.
    hf->Seek(fd, 0, 0, pos);
    hf->TruncateHere(fd);
  }
  f = OpenFile();
  f.kind = Kind::kFile;
  f.fd = fd;
  f.refs = 1;
  f.mode = mode;
  f.drive = p.drive;
  f.hostPath = host;
  JftEntry(S().psp, uint16_t(slot)) = uint8_t(index);
  handle = uint16_t(slot);
  return 0;
}

// Turns a handle of the current process into its open entry, or null when no process is set, the
// handle is beyond the table, or the slot is free or stale. The pointer lasts until the table next
// grows.
OpenFile* FileOf(uint16_t handle) {
  uint16_t psp = S().psp;
  if (psp == 0 || handle >= JftSize(psp)) return nullptr;
  uint8_t b = JftEntry(psp, handle);
  auto& sft = S().sft;
  if (b == 0xFF || b >= sft.size() || sft[b].refs == 0) return nullptr;
  return &sft[b];
}

void ResetFiles() {
  ResetSearches();
  auto& sft = S().sft;
  // The five entries start with no references; StandardJft adds one per process that gets them.
  sft.assign(5, OpenFile());
  sft[0].kind = Kind::kStdin;
  sft[1].kind = Kind::kStdout;
  sft[1].mode = 1;
  sft[2].kind = Kind::kStderr;
  sft[2].mode = 1;
  sft[3].kind = Kind::kNul;
  sft[3].mode = 2;
  sft[4].kind = Kind::kNul;
  sft[4].mode = 1;
}

void StandardJft(uint16_t psp) {
  for (uint8_t h = 0; h < 5; ++h) {
    JftEntry(psp, h) = h;
    S().sft[h].refs++;
  }
}

// Gives the child the parent's handles by sharing entries, so both move one file position. Bit 7
// of the open mode keeps a handle from being inherited, and its slot is marked free in the child.
void InheritJft(uint16_t child, uint16_t parent) {
  auto& sft = S().sft;
  uint16_t n = std::min(JftSize(child), JftSize(parent));
  for (uint16_t h = 0; h < n; ++h) {
    uint8_t b = JftEntry(parent, h);
    if (b == 0xFF || b >= sft.size() || sft[b].refs == 0 || (sft[b].mode & 0x80)) {
      JftEntry(child, h) = 0xFF;
      continue;
    }
    JftEntry(child, h) = b;
    sft[b].refs++;
  }
}

void CloseAllHandles(uint16_t psp) {
  for (uint16_t h = 0; h < JftSize(psp); ++h) {
    uint8_t b = JftEntry(psp, h);
    // The slot is freed before the release. Entries still shared with another process just lose
    // one reference.
    JftEntry(psp, h) = 0xFF;
    if (b != 0xFF) Release(b);
  }
}

int HostFdOf(uint16_t handle) {
  OpenFile* f = FileOf(handle);
  if (!f) return -1;
  switch (f->kind) {
    case Kind::kFile:
      return f->fd;
    case Kind::kStdin:
      return 0;
    case Kind::kStdout:
      return 1;
    case Kind::kStderr:
      return 2;
    case Kind::kCon:
      // An opened CON can serve both ways, so handle 0 is taken as input and the others as output.
      return handle == 0 ? 0 : 1;
    case Kind::kNul:
      return -1;
  }
  return -1;
}

// Each function is registered as needing the host's files, which is why the handlers call Files()
// without testing it. Functions that share a handler are told apart there by AH.
void RegisterHandleFunctions() {
  SetFunction(0x3C, Create, true);
  SetFunction(0x5B, Create, true);
  SetFunction(0x5A, CreateUnique, true);
  SetFunction(0x3D, Open, true);
  SetFunction(0x3E, Close, true);
  SetFunction(0x3F, Read, true);
  SetFunction(0x40, Write, true);
  SetFunction(0x42, Seek, true);
  for (uint8_t al : {0x00, 0x01, 0x06, 0x07, 0x0A, 0x0B})
    SetSubFunction(0x44, al, HandleIoctl, true);
  SetSubFunction(0x44, 0x08, DriveIoctl, true);
  SetSubFunction(0x44, 0x09, DriveIoctl, true);
  SetFunction(0x45, Duplicate, true);
  SetFunction(0x46, Duplicate, true);
  SetFunction(0x57, FileTimes, true);
  SetFunction(0x5C, LockUnlock, true);
  SetFunction(0x68, Commit, true);
}

}  // namespace pc::dos

namespace pc {

std::string ScratchName(uint32_t number) {
  static const char hex[] = "0123456789ABCDEF";
  std::string s = "~VK";
  // Just the low 20 bits are used: 12345678h gives "~VK45678.TMP", a full 8.3 name.
  for (int i = 4; i >= 0; --i) s.push_back(hex[(number >> (i * 4)) & 15]);
  return s + ".TMP";
}

// Accepts exactly the form ScratchName builds, so lower-case digits are refused.
bool IsScratchName(const std::string& name) {
  if (name.size() != 12 || name.compare(0, 3, "~VK") != 0) return false;
  for (size_t i = 3; i < 8; ++i)
    if (!std::isxdigit(uint8_t(name[i])) || std::islower(uint8_t(name[i]))) return false;
  return name.compare(8, 4, ".TMP") == 0;
}

}  // namespace pc
