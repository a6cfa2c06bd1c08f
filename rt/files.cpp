// Typed and text files over DOS handles. Data crosses into the machine through the
// transfer buffer, which lies above 1 MiB (FFFF:0010) so it never takes DOS memory
// from the program or its children.
#include "rt/files.h"

#include <algorithm>
#include <cstring>

#include "pc/cpu.h"
#include "rt/exit.h"

namespace rt {

bool IoChecking = true;
uint8_t FileMode = 2;
TextRec Input;
TextRec Output;

namespace {

// The pending I/O error. While it is non-zero the file operations return at once, and IOResult or
// SetInOutRes clears it.
uint16_t inOutRes = 0;

constexpr pc::FarPtr kBuffer(0xFFFF, 0x0010);
// The largest single DOS transfer. From offset 0010h it ends at 8010h, well below the path slots
// at FD00h, so moving data cannot overwrite a path.
constexpr uint32_t kChunk = 0x8000;
// Three slots of 256 bytes used in turn, so a path stays intact while two more are set up, for
// calls that need several at once.
constexpr pc::FarPtr kPathSlots[3] = {{0xFFFF, 0xFD00}, {0xFFFF, 0xFE00}, {0xFFFF, 0xFF00}};
int nextSlot = 0;

constexpr uint8_t kCtrlZ = 0x1A;
constexpr uint16_t kDiskRead = 100, kDiskWrite = 101, kNotAssigned = 102, kNotOpen = 103,
                   kNotInput = 104, kNotOutput = 105;

// Takes 0 as success, so callers can pass a result straight in. With checking on it does not
// return: RunError throws, and the pending error is cleared first so that exit procedures can
// still use files.
void IoError(uint16_t code) {
  if (!code) return;
  if (IoChecking) {
    inOutRes = 0;
    RunError(uint8_t(code));
  }
  inOutRes = code;
}

// The error of a DOS call, 0 on success.
uint16_t Dos(pc::Registers& r) {
  // Cleared beforehand, so a call that leaves the flags alone reads as a success.
  r.flags &= ~pc::kFlagCarry;
  pc::Intr(0x21, r);
  // A carry with AX = 0 is turned into 1, because 0 would tell the caller that nothing failed.
  return (r.flags & pc::kFlagCarry) ? (r.ax ? r.ax : 1) : 0;
}

// The name of the last file that would not open or be made, for the run-time error's
// report.
std::string lastFailedName;

// The handle is written only on success. On failure the name is kept for LastFailedFileName.
uint16_t DosOpen(const char* name, uint8_t mode, uint16_t& handle) {
  pc::Registers r;
  pc::FarPtr p = TransferPath(name);
  r.ah = 0x3D;
  r.al = mode;
  r.ds = p.seg;
  r.dx = p.ofs;
  uint16_t e = Dos(r);
  if (!e) handle = r.ax;
  if (e) lastFailedName = name;
  return e;
}

uint16_t DosCreate(const char* name, uint16_t& handle) {
  pc::Registers r;
  pc::FarPtr p = TransferPath(name);
  r.ah = 0x3C;
  r.cx = 0;
  r.ds = p.seg;
  r.dx = p.ofs;
  uint16_t e = Dos(r);
  if (!e) handle = r.ax;
  if (e) lastFailedName = name;
  return e;
}

uint16_t DosClose(uint16_t handle) {
  pc::Registers r;
  r.ah = 0x3E;
  r.bx = handle;
  return Dos(r);
}

// Reads in chunks through the transfer buffer: n = 9000h becomes calls of 8000h and 1000h.
// Reaching the end of the file early is not an error here; callers compare got with n.
uint16_t DosRead(uint16_t handle, uint8_t* to, uint32_t n, uint32_t& got) {
  got = 0;
  while (got < n) {
    uint16_t want = uint16_t(std::min(n - got, kChunk));
    pc::Registers r;
    r.ah = 0x3F;
    r.bx = handle;
    r.cx = want;
    r.ds = kBuffer.seg;
    r.dx = kBuffer.ofs;
    if (uint16_t e = Dos(r)) return e;
    std::memcpy(to + got, pc::Mem(kBuffer), r.ax);
    got += r.ax;
    // A short count means the end of the file or, on a console, the end of a typed line. Another
    // call could wait for more input.
    if (r.ax < want) break;
  }
  return 0;
}

// Copies each chunk into the transfer buffer, then writes it. A short write returns 0 with put
// below n, so callers must check put. With n = 0 no DOS call is made, which matters because a
// zero-byte write cuts the file, as DosTruncate uses it.
uint16_t DosWrite(uint16_t handle, const uint8_t* from, uint32_t n, uint32_t& put) {
  put = 0;
  while (put < n) {
    uint16_t want = uint16_t(std::min(n - put, kChunk));
    std::memcpy(pc::Mem(kBuffer), from + put, want);
    pc::Registers r;
    r.ah = 0x40;
    r.bx = handle;
    r.cx = want;
    r.ds = kBuffer.seg;
    r.dx = kBuffer.ofs;
    if (uint16_t e = Dos(r)) return e;
    put += r.ax;
    if (r.ax < want) break;
  }
  return 0;
}

// whence is 0 from the start, 1 from the current position, 2 from the end. The offset travels
// split in CX:DX (12345h gives 1 and 2345h) and the new position comes back in DX:AX.
uint16_t DosSeek(uint16_t handle, int32_t offset, uint8_t whence, uint32_t& pos) {
  pc::Registers r;
  r.ah = 0x42;
  r.al = whence;
  r.bx = handle;
  r.cx = uint16_t(uint32_t(offset) >> 16);
  r.dx = uint16_t(offset);
  uint16_t e = Dos(r);
  if (!e) pos = (uint32_t(r.dx) << 16) | r.ax;
  return e;
}

// DOS takes a write of zero bytes as an order to end the file at the current position.
uint16_t DosTruncate(uint16_t handle) {
  pc::Registers r;
  r.ah = 0x40;
  r.bx = handle;
  r.cx = 0;
  r.ds = kBuffer.seg;
  r.dx = kBuffer.ofs;
  return Dos(r);
}

// Bit 7 of the device information is set for a character device. A failing call counts as a disk
// file.
bool IsDevice(uint16_t handle) {
  pc::Registers r;
  r.ax = 0x4400;
  r.bx = handle;
  return Dos(r) == 0 && (r.dx & 0x80);
}

// Cuts the name to 79 characters so that the closing NUL fits into the 80 bytes.
void CopyName(char (&to)[80], const CountedString& name) {
  size_t n = std::min<size_t>(name.Length(), 79);
  std::memcpy(to, name.data, n);
  to[n] = 0;
}

// --- typed files -----------------------------------------------------------------

bool TypedOpen(FileRec& f) {
  if (f.mode == fmInOut || f.mode == fmInput || f.mode == fmOutput) return true;
  IoError(f.mode == fmClosed ? kNotOpen : kNotAssigned);
  return false;
}

// Shared by Reset and Rewrite. A file still open is closed first, and the record is marked open
// only once DOS has returned a handle, so a failed open leaves it closed.
void TypedOpenWith(FileRec& f, uint16_t recSize, bool create) {
  if (inOutRes) return;
  if (f.mode == fmInOut || f.mode == fmInput || f.mode == fmOutput) {
    DosClose(f.handle);
    f.mode = fmClosed;
  }
  if (f.mode != fmClosed) return IoError(kNotAssigned);
  if (!f.name[0]) return IoError(2);
  uint16_t h = 0;
  uint16_t e = create ? DosCreate(f.name, h) : DosOpen(f.name, FileMode, h);
  if (e) return IoError(e);
  f.handle = h;
  f.mode = fmInOut;
  // A record size of 0 becomes 1, since FileSize, FilePos and the block transfers divide by it.
  f.recSize = recSize ? recSize : 1;
}

// --- the standard text driver ----------------------------------------------------

uint16_t Limit(const TextRec& t) {
  // Keeps bufSize within 1 to 128, so a changed field can neither run past the buffer nor leave no
  // room in it.
  return uint16_t(std::clamp<uint16_t>(t.bufSize, 1, sizeof t.buffer));
}

// Refills the buffer from its start. It is emptied before the read, so after an error or at the
// end of the file bufPos equals bufEnd, which PeekText takes as the end.
uint16_t FileIn(TextRec& t) {
  uint32_t got = 0;
  t.bufPos = t.bufEnd = 0;
  if (uint16_t e = DosRead(t.handle, t.buffer, Limit(t), got)) return e;
  t.bufEnd = uint16_t(got);
  return 0;
}

uint16_t FileOut(TextRec& t) {
  if (!t.bufPos) return 0;
  uint32_t put = 0;
  uint16_t n = t.bufPos;
  // Reset before the write: when the write fails, these bytes are dropped and a later flush or
  // close does not send them again.
  t.bufPos = 0;
  if (uint16_t e = DosWrite(t.handle, t.buffer, n, put)) return e;
  return put < n ? kDiskWrite : 0;
}

uint16_t FileClose(TextRec& t) {
  // The standard handles stay open for whoever runs after us.
  if (t.handle > 4) return DosClose(t.handle);
  return 0;
}

// Append: at the end, over a trailing ^Z if the file has one.
uint16_t SeekAppendEnd(uint16_t h) {
  uint32_t size = 0, pos = 0;
  if (uint16_t e = DosSeek(h, 0, 2, size)) return e;
  if (!size) return 0;
  // Only the last 128 bytes are searched. A file of 300 bytes is read from 172; a ^Z found at
  // index 100 puts the end at 272 and cuts the rest.
  uint32_t from = size > 128 ? size - 128 : 0;
  uint8_t tail[128];
  uint32_t got = 0;
  if (uint16_t e = DosSeek(h, int32_t(from), 0, pos)) return e;
  if (uint16_t e = DosRead(h, tail, size - from, got)) return e;
  for (uint32_t i = 0; i < got; ++i) {
    if (tail[i] == kCtrlZ) {
      if (uint16_t e = DosSeek(h, int32_t(from + i), 0, pos)) return e;
      return DosTruncate(h);
    }
  }
  // Reading the tail moved the position, so it is set to the end again.
  return DosSeek(h, 0, 2, pos);
}

uint16_t FileOpen(TextRec& t) {
  uint16_t h = 0;
  if (!t.name[0]) {
    // An empty name opens nothing: it stands for handle 0 when reading and handle 1 otherwise.
    h = t.mode == fmInput ? 0 : 1;
  } else if (t.mode == fmInput) {
    // Only the sharing bits of FileMode apply to text files; the access is forced to reading, so
    // 42h becomes 40h.
    if (uint16_t e = DosOpen(t.name, uint8_t(FileMode & 0x70), h)) return e;
  } else if (t.mode == fmOutput) {
    if (uint16_t e = DosCreate(t.name, h)) return e;
  } else {
    // Append needs read and write access, because SeekAppendEnd reads the tail before anything is
    // written.
    if (uint16_t e = DosOpen(t.name, uint8_t(0x02 | (FileMode & 0x70)), h)) return e;
    if (uint16_t e = SeekAppendEnd(h)) {
      // The handle is not in the record yet, so CloseText could not close it later.
      DosClose(h);
      return e;
    }
  }
  // Append is only a way of opening. From here on the text is plain output, the one mode that the
  // write calls accept.
  if (t.mode == fmInOut) t.mode = fmOutput;
  t.handle = h;
  t.bufPos = t.bufEnd = 0;
  t.closeFunc = FileClose;
  if (t.mode == fmInput) {
    t.inOutFunc = FileIn;
    t.flushFunc = nullptr;
  } else {
    t.inOutFunc = FileOut;
    // A device sees every write at once; a disk file only when the buffer fills.
    t.flushFunc = IsDevice(h) ? FileOut : nullptr;
  }
  return 0;
}

void TextOpen(TextRec& t, uint16_t mode) {
  if (inOutRes) return;
  if (t.mode == fmInput || t.mode == fmOutput) CloseText(t);
  // Tested again because CloseText may just have left an error of its own.
  if (inOutRes) return;
  if (t.mode != fmClosed || !t.openFunc) return IoError(kNotAssigned);
  // Set before openFunc runs, since the driver chooses between reading, creating and appending by
  // it. A failed open puts it back to closed.
  t.mode = mode;
  t.bufPos = t.bufEnd = 0;
  uint16_t e = t.openFunc(t);
  if (e) {
    t.mode = fmClosed;
    IoError(e);
  }
}

// The gate for the read and write calls. Writing to an input text gives 105, reading from an
// output text 104, a closed one 103, and one without an openFunc 102.
bool TextState(TextRec& t, uint16_t want) {
  if (inOutRes) return false;
  if (t.mode == want) return true;
  if (t.mode == fmInput) return IoError(kNotOutput), false;
  if (t.mode == fmOutput) return IoError(kNotInput), false;
  if (t.mode == fmClosed && t.openFunc) return IoError(kNotOpen), false;
  return IoError(kNotAssigned), false;
}

// The next character without taking it; false at the end of the text.
bool PeekText(TextRec& t, uint8_t& c) {
  if (t.bufPos >= t.bufEnd) {
    if (!t.inOutFunc) return false;
    uint16_t e = t.inOutFunc(t);
    if (e) {
      IoError(e);
      return false;
    }
    if (t.bufPos >= t.bufEnd) return false;
  }
  c = t.buffer[t.bufPos];
  // A ^Z ends the text and is not taken, so every later look at this position ends there too.
  return c != kCtrlZ;
}

// Fills the buffer and empties it through inOutFunc. With a limit of 128, a write of 130 bytes to
// an empty buffer sends 128 when the 129th arrives and leaves 2 waiting, unless flushFunc sends
// those as well.
void WriteBytes(TextRec& t, const uint8_t* p, size_t n) {
  if (!TextState(t, fmOutput)) return;
  uint16_t limit = Limit(t);
  for (size_t i = 0; i < n; ++i) {
    if (t.bufPos >= limit) {
      if (uint16_t e = t.inOutFunc ? t.inOutFunc(t) : 0) return IoError(e);
      // A driver that does not reset bufPos, or a missing one, must not let the next store run
      // past the buffer.
      if (t.bufPos >= limit) t.bufPos = 0;
    }
    t.buffer[t.bufPos++] = p[i];
  }
  if (t.bufPos >= limit && t.inOutFunc) {
    if (uint16_t e = t.inOutFunc(t)) return IoError(e);
  }
  if (t.flushFunc) {
    if (uint16_t e = t.flushFunc(t)) return IoError(e);
  }
}

}  // namespace

const std::string& LastFailedFileName() {
  return lastFailedName;
}

uint16_t IOResult() {
  uint16_t r = inOutRes;
  inOutRes = 0;
  return r;
}
uint16_t PeekIOResult() {
  return inOutRes;
}
void SetInOutRes(uint16_t code) {
  inOutRes = code;
}

// --- typed files -----------------------------------------------------------------

void Assign(FileRec& f, const CountedString& name) {
  // Touches no file. The old handle is forgotten here, so an open file has to be closed before it
  // is assigned again.
  f.handle = 0xFFFF;
  f.mode = fmClosed;
  f.recSize = 128;
  CopyName(f.name, name);
}

void Reset(FileRec& f, uint16_t recSize) {
  TypedOpenWith(f, recSize, false);
}
void Rewrite(FileRec& f, uint16_t recSize) {
  TypedOpenWith(f, recSize, true);
}

void Close(FileRec& f) {
  if (inOutRes || !TypedOpen(f)) return;
  uint16_t e = DosClose(f.handle);
  // The record is marked closed before IoError, which may not return. CloseText keeps the same
  // order.
  f.mode = fmClosed;
  f.handle = 0xFFFF;
  IoError(e);
}

void Seek(FileRec& f, int32_t record) {
  if (inOutRes || !TypedOpen(f)) return;
  uint32_t pos;
  // The byte offset is the record number times the record size: record 5 of 128 bytes is at 640.
  // The product is unsigned, so it cannot be a signed overflow.
  IoError(DosSeek(f.handle, int32_t(uint32_t(record) * f.recSize), 0, pos));
}

void ReadRecord(FileRec& f, void* record) {
  if (inOutRes || !TypedOpen(f)) return;
  uint32_t got = 0;
  uint16_t e = DosRead(f.handle, static_cast<uint8_t*>(record), f.recSize, got);
  IoError(e ? e : (got < f.recSize ? kDiskRead : 0));
}

void WriteRecord(FileRec& f, const void* record) {
  if (inOutRes || !TypedOpen(f)) return;
  uint32_t put = 0;
  uint16_t e = DosWrite(f.handle, static_cast<const uint8_t*>(record), f.recSize, put);
  IoError(e ? e : (put < f.recSize ? kDiskWrite : 0));
}

// Finds the size by seeking to the end, then puts the position back. Only whole records count:
// 1000 bytes in records of 128 give 7.
int32_t FileSize(FileRec& f) {
  if (inOutRes || !TypedOpen(f)) return 0;
  uint32_t here = 0, size = 0, back = 0;
  uint16_t e = DosSeek(f.handle, 0, 1, here);
  if (!e) e = DosSeek(f.handle, 0, 2, size);
  if (!e) e = DosSeek(f.handle, int32_t(here), 0, back);
  if (e) return IoError(e), 0;
  return int32_t(size / f.recSize);
}

int32_t FilePos(FileRec& f) {
  if (inOutRes || !TypedOpen(f)) return 0;
  uint32_t here = 0;
  if (uint16_t e = DosSeek(f.handle, 0, 1, here)) return IoError(e), 0;
  return int32_t(here / f.recSize);
}

// True on any failure, so a read loop ends. With checking off, a failed FilePos leaves an error
// pending, FileSize then returns 0, and 0 >= 0 holds.
bool Eof(FileRec& f) {
  if (inOutRes || !TypedOpen(f)) return true;
  int32_t pos = FilePos(f);
  return pos >= FileSize(f);
}

// Works by name alone and does not look at whether the file is open.
void Erase(FileRec& f) {
  if (inOutRes) return;
  if (!f.name[0]) return IoError(kNotAssigned);
  pc::Registers r;
  pc::FarPtr p = TransferPath(f.name);
  r.ah = 0x41;
  r.ds = p.seg;
  r.dx = p.ofs;
  IoError(Dos(r));
}

void Truncate(FileRec& f) {
  if (inOutRes || !TypedOpen(f)) return;
  IoError(DosTruncate(f.handle));
}

// A short read is not an error: the result is the number of whole records. Asking for 10 of 128
// bytes and getting 300 bytes gives 2.
uint16_t BlockRead(FileRec& f, void* buf, uint16_t count) {
  if (inOutRes || !TypedOpen(f)) return 0;
  uint32_t got = 0;
  uint16_t e = DosRead(f.handle, static_cast<uint8_t*>(buf), uint32_t(count) * f.recSize, got);
  if (e) return IoError(e), 0;
  return uint16_t(got / f.recSize);
}

uint16_t BlockWrite(FileRec& f, const void* buf, uint16_t count) {
  if (inOutRes || !TypedOpen(f)) return 0;
  uint32_t put = 0;
  uint16_t e =
      DosWrite(f.handle, static_cast<const uint8_t*>(buf), uint32_t(count) * f.recSize, put);
  if (e) return IoError(e), 0;
  return uint16_t(put / f.recSize);
}

// --- text files ------------------------------------------------------------------

void AssignText(TextRec& t, const CountedString& name) {
  // Starts from a blank record. Only openFunc is set, which marks the text as assigned; opening it
  // fills in the other driver functions.
  t = TextRec();
  t.openFunc = FileOpen;
  CopyName(t.name, name);
}

void ResetText(TextRec& t) {
  TextOpen(t, fmInput);
}
void RewriteText(TextRec& t) {
  TextOpen(t, fmOutput);
}
void AppendText(TextRec& t) {
  TextOpen(t, fmInOut);
}

void CloseText(TextRec& t) {
  if (inOutRes) return;
  if (t.mode != fmInput && t.mode != fmOutput) {
    return IoError(t.mode == fmClosed ? kNotOpen : kNotAssigned);
  }
  // A failed last write does not stop the handle from being closed. The write error comes first
  // and is the one reported.
  uint16_t e = 0;
  if (t.mode == fmOutput && t.inOutFunc) e = t.inOutFunc(t);
  uint16_t c = t.closeFunc ? t.closeFunc(t) : 0;
  t.mode = fmClosed;
  t.bufPos = t.bufEnd = 0;
  IoError(e ? e : c);
}

bool EofText(TextRec& t) {
  if (!TextState(t, fmInput)) return true;
  uint8_t c;
  return !PeekText(t, c);
}

bool EolnText(TextRec& t) {
  if (!TextState(t, fmInput)) return true;
  uint8_t c;
  return !PeekText(t, c) || c == '\r' || c == '\n';
}

uint8_t ReadChar(TextRec& t) {
  if (!TextState(t, fmInput)) return kCtrlZ;
  uint8_t c;
  if (!PeekText(t, c)) return kCtrlZ;
  t.bufPos++;
  return c;
}

void ReadLine(TextRec& t, CountedString& s) {
  s.Clear();
  if (!TextState(t, fmInput)) return;
  uint8_t c;
  while (PeekText(t, c)) {
    t.bufPos++;
    if (c == '\n') return;
    if (c == '\r') {
      // The LF after a CR may be in the next buffer load; PeekText fetches it. A CR without LF
      // ends the line as well.
      if (PeekText(t, c) && c == '\n') t.bufPos++;
      return;
    }
    s.Append(c);  // beyond 255 the rest of the line is dropped
  }
}

void WriteText(TextRec& t, const CountedString& s) {
  WriteBytes(t, s.data, s.Length());
}

void WriteLine(TextRec& t, const CountedString& s) {
  // 255 characters at most, plus CR and LF. Sending them in one WriteBytes call makes flushFunc
  // run once, after the line end.
  uint8_t line[257];
  std::memcpy(line, s.data, s.Length());
  line[s.Length()] = '\r';
  line[s.Length() + 1] = '\n';
  WriteBytes(t, line, s.Length() + 2u);
}

void FlushText(TextRec& t) {
  if (inOutRes) return;
  if (t.mode == fmInput) return;
  if (!TextState(t, fmOutput)) return;
  // Sends what is buffered even for a disk file, whose flushFunc is null.
  if (t.inOutFunc) IoError(t.inOutFunc(t));
}

void InitStandardFiles() {
  AssignText(Input, "");
  ResetText(Input);
  AssignText(Output, "");
  RewriteText(Output);
}

// The result stays valid until the slot comes round again on the third call after this one. Paths
// are cut to 255 characters to leave room for the NUL.
pc::FarPtr TransferPath(const char* asciiz) {
  pc::FarPtr p = kPathSlots[nextSlot];
  nextSlot = (nextSlot + 1) % 3;
  size_t n = std::min<size_t>(std::strlen(asciiz), 255);
  std::memcpy(pc::Mem(p), asciiz, n);
  *pc::Mem(p + uint16_t(n)) = 0;
  return p;
}

pc::FarPtr TransferBuffer() {
  return kBuffer;
}

}  // namespace rt
