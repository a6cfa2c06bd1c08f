/*
 * Gives the runtime's text files an open that honours DOS sharing modes, and tests whether a file
 * exists. AssignSharedText prepares the record and plants SharedTextOpen in it; the runtime calls
 * that when the file is opened, and it installs the read or write, flush and close actions for the
 * chosen direction. Data passes between the record's buffer and DOS through the transfer buffer.
 * The sharing mode travels in the global rt::FileMode and is read only at the open.
 */
#include "kit/util/shared_text_file.h"

#include "pc/cpu.h"
#include "pc/memory.h"

namespace velkan {

namespace {

constexpr uint8_t kDos = 0x21;
constexpr int kNameMax = 79;
constexpr uint16_t kBufferSize = 128;
// The search's result record goes into the scratch buffer, which the search leaves
// alone, well below where paths are put for DOS.
constexpr uint16_t kSearchRecordOffset = 0x1000;

bool Failed(const pc::Registers& r) {
  return (r.flags & pc::kFlagCarry) != 0;
}

uint16_t DosOpen(rt::TextRec& t) {
  pc::Registers r;
  r.ah = 0x3D;
  // SharedTextOpen has already combined sharing mode and access in this word, so it must run
  // before any open here.
  r.al = uint8_t(t.privateWord);
  pc::FarPtr name = rt::TransferPath(t.name);
  r.ds = name.seg;
  r.dx = name.ofs;
  pc::Intr(kDos, r);
  if (Failed(r)) return r.ax;
  t.handle = r.ax;
  return 0;
}

constexpr uint16_t kFileNotFound = 2;
constexpr uint16_t kFileExists = 0x50;

// Makes the file only where there is none (create-new): one that exists, held by
// whoever, is never emptied by it.
uint16_t DosCreateNewClosed(rt::TextRec& t) {
  pc::Registers r;
  r.ah = 0x5B;
  r.cx = 0;
  pc::FarPtr name = rt::TransferPath(t.name);
  r.ds = name.seg;
  r.dx = name.ofs;
  pc::Intr(kDos, r);
  if (Failed(r)) return r.ax;
  uint16_t handle = r.ax;
  r = pc::Registers();
  r.ah = 0x3E;
  r.bx = handle;
  pc::Intr(kDos, r);
  return Failed(r) ? r.ax : 0;
}

// The open with the caller's sharing mode, the file made first only when it does not
// exist. A refused open is the answer, never a reason to create.
uint16_t DosOpenOrCreate(rt::TextRec& t) {
  uint16_t error = DosOpen(t);
  if (error != kFileNotFound) return error;
  error = DosCreateNewClosed(t);
  if (error != 0 && error != kFileExists) return error;  // another program made it meanwhile
  return DosOpen(t);
}

// A write of nothing ends the file where the handle stands.
uint16_t TruncateHere(rt::TextRec& t) {
  pc::Registers r;
  r.ah = 0x40;
  r.bx = t.handle;
  r.cx = 0;
  pc::Intr(kDos, r);
  return Failed(r) ? r.ax : 0;
}

uint16_t FillBuffer(rt::TextRec& t) {
  pc::FarPtr buf = rt::TransferBuffer();
  pc::Registers r;
  r.ah = 0x3F;
  r.bx = t.handle;
  // At most 128 bytes are read, even if the record claims a larger buffer. At the end of the file
  // DOS returns a count of 0, which leaves bufEnd at 0 with no error.
  r.cx = t.bufSize <= kBufferSize ? t.bufSize : kBufferSize;
  r.ds = buf.seg;
  r.dx = buf.ofs;
  pc::Intr(kDos, r);
  t.bufPos = 0;
  if (Failed(r)) {
    t.bufEnd = 0;
    return r.ax;
  }
  uint16_t count = r.ax <= kBufferSize ? r.ax : kBufferSize;
  std::memcpy(t.buffer, pc::Mem(buf), count);
  t.bufEnd = count;
  return 0;
}

uint16_t EmptyBuffer(rt::TextRec& t) {
  uint16_t pending = t.bufPos <= kBufferSize ? t.bufPos : kBufferSize;
  if (pending == 0) return 0;
  pc::FarPtr buf = rt::TransferBuffer();
  std::memcpy(pc::Mem(buf), t.buffer, pending);
  pc::Registers r;
  r.ah = 0x40;
  r.bx = t.handle;
  r.cx = pending;
  r.ds = buf.seg;
  r.dx = buf.ofs;
  pc::Intr(kDos, r);
  if (Failed(r)) return r.ax;
  uint16_t written = r.ax <= pending ? r.ax : pending;
  t.bufPos = uint16_t(pending - written);
  return 0;
}

uint16_t FlushNothing(rt::TextRec&) {
  return 0;
}

// Only closes the handle; pending text must have gone out through EmptyBuffer before. The record
// is marked closed even when DOS refuses.
uint16_t CloseFile(rt::TextRec& t) {
  pc::Registers r;
  r.ah = 0x3E;
  r.bx = t.handle;
  pc::Intr(kDos, r);
  t.mode = rt::fmClosed;
  if (Failed(r)) return r.ax;
  t.handle = 0xFFFF;
  return 0;
}

uint16_t SeekToEnd(rt::TextRec& t) {
  pc::Registers r;
  r.ax = 0x4202;
  r.bx = t.handle;
  pc::Intr(kDos, r);
  return Failed(r) ? r.ax : 0;
}

void UseWritingActions(rt::TextRec& t) {
  t.inOutFunc = EmptyBuffer;
  t.flushFunc = EmptyBuffer;
  t.closeFunc = CloseFile;
}

uint16_t Fail(rt::TextRec& t, uint16_t error) {
  t.mode = rt::fmClosed;
  return error;
}

}  // namespace

bool FileExists(const rt::CountedString& path) {
  char name[kNameMax + 1];
  int n = path.len < kNameMax ? path.len : kNameMax;
  std::memcpy(name, path.data, size_t(n));
  name[n] = 0;
  if (n == 0) return false;

  // The search writes its result to the current disk transfer address, which belongs to the whole
  // program. The old address is therefore fetched first and put back at the end, whether or not
  // the file was found.
  pc::Registers r;
  r.ah = 0x2F;
  pc::Intr(kDos, r);
  pc::FarPtr oldDta(r.es, r.bx);

  pc::FarPtr record = rt::TransferBuffer() + kSearchRecordOffset;
  r = pc::Registers();
  r.ah = 0x1A;
  r.ds = record.seg;
  r.dx = record.ofs;
  pc::Intr(kDos, r);

  pc::FarPtr at = rt::TransferPath(name);
  r = pc::Registers();
  r.ah = 0x4E;
  r.cx = 0;  // ordinary files only
  r.ds = at.seg;
  r.dx = at.ofs;
  pc::Intr(kDos, r);
  bool found = !Failed(r);

  r = pc::Registers();
  r.ah = 0x1A;
  r.ds = oldDta.seg;
  r.dx = oldDta.ofs;
  pc::Intr(kDos, r);
  return found;
}

// The high digit is the sharing rule: 4 denies nothing, 3 denies reading, 2 denies writing, 1
// denies both. The low digit 2 asks for read and write, but SharedTextOpen replaces it with the
// access it needs.
void SetShareMode(bool othersMayRead, bool othersMayWrite) {
  if (othersMayRead && othersMayWrite)
    rt::FileMode = 0x42;
  else if (othersMayRead)
    rt::FileMode = 0x22;
  else if (othersMayWrite)
    rt::FileMode = 0x32;
  else
    rt::FileMode = 0x12;
}

void SetReadOnlyShareMode() {
  rt::FileMode = 0x40;
}

// The sharing mode is not kept in the file record. Another change of rt::FileMode between this
// call and the open changes how the file is shared.
void AssignSharedText(SharedTextFile& file, const rt::CountedString& name, bool othersMayRead,
                      bool othersMayWrite) {
  SetShareMode(othersMayRead, othersMayWrite);
  file = rt::TextRec();
  file.handle = 0xFFFF;
  file.mode = rt::fmClosed;
  file.bufSize = kBufferSize;
  file.bufPos = 0;
  file.bufEnd = 0;
  int n = name.len < kNameMax ? name.len : kNameMax;
  std::memcpy(file.name, name.data, size_t(n));
  file.name[n] = 0;
  file.openFunc = SharedTextOpen;
}

uint16_t SharedTextOpen(rt::TextRec& t) {
  uint8_t access = t.mode == rt::fmInput ? 0 : t.mode == rt::fmOutput ? 1 : 2;
  // The mask keeps the sharing digit and drops the access: 42h becomes 40h for input, 41h for
  // output and 42h for appending.
  t.privateWord = uint16_t((rt::FileMode & 0xF8) + access);
  t.bufPos = 0;
  t.bufEnd = 0;
  uint16_t error = 0;
  if (t.mode == rt::fmInput) {
    if ((error = DosOpen(t)) != 0) return Fail(t, error);
    t.inOutFunc = FillBuffer;
    t.flushFunc = FlushNothing;
    t.closeFunc = CloseFile;
    return 0;
  }
  // Input above fails on a missing file; only the writing modes create one.
  if ((error = DosOpenOrCreate(t)) != 0) return Fail(t, error);
  // Emptied only once the shared open has been granted.
  if (t.mode == rt::fmOutput && (error = TruncateHere(t)) != 0) {
    // The file is already open here, so the handle is given back before the failure is reported;
    // Fail alone would leave it open.
    CloseFile(t);
    return Fail(t, error);
  }
  if (t.mode != rt::fmOutput && (error = SeekToEnd(t)) != 0) {
    CloseFile(t);
    return Fail(t, error);
  }
  UseWritingActions(t);
  // An append ends up in the same mode as an output file, since from here on both only write.
  t.mode = rt::fmOutput;
  return 0;
}

}  // namespace velkan
