/*
 * Changes a shared file while holding it against other writers, so that two nodes cannot mix their
 * changes. Both public kinds of change pack their arguments into a job and hand it, with a
 * matching action, to WithFileHeld. That function owns the opening, waiting, closing and the
 * restoring of the runtime's global file settings; the action only works on the open file and
 * returns an error code, 0 for success.
 */
#include "kit/util/locked_file.h"

#include "comm/tick_timer.h"
#include "kit/output/kit_texts.h"
#include "kit/output/output_pipeline.h"
#include "pc/cpu.h"
#include "rt/dos_unit.h"
#include "rt/files.h"

namespace velkan {

namespace {

constexpr uint8_t kReadWriteDenyWrite = 0x22;
constexpr uint16_t kFileNotFound = 2;

// Refusals that pass when the other holder lets go.
bool HeldByAnother(uint16_t error) {
  // DOS answers 5 for access denied, 20h for a sharing violation and 21h for a locked region. Code
  // 5 also comes from a read-only file, which is therefore retried until the time-out and reported
  // as lockBusyError.
  return error == 5 || error == 0x20 || error == 0x21;
}

// A missing file is made empty (and only if still missing), so that the open that
// follows holds it with the sharing mode like any other.
uint16_t MakeIfMissing(const rt::CountedString& path) {
  char name[80];
  uint8_t n = path.Length() < 79 ? path.Length() : 79;
  for (int i = 0; i < n; ++i) name[i] = char(path[i]);
  name[n] = 0;
  pc::Registers r;
  r.ah = 0x5B;  // create new: refused when the file exists
  r.cx = 0;
  pc::FarPtr p = rt::TransferPath(name);
  r.ds = p.seg;
  r.dx = p.ofs;
  pc::Intr(0x21, r);
  // 50h means the file exists: another program made it after the failed open. That counts as
  // success, and the next open decides who holds it.
  if (r.flags & pc::kFlagCarry) return r.ax == 0x50 ? 0 : r.ax;
  pc::Registers c;
  c.ah = 0x3E;
  c.bx = r.ax;
  pc::Intr(0x21, c);
  return 0;
}

using HeldAction = uint16_t (*)(rt::FileRec& f, void* context);

// Opens the file held against other writers, retrying while another holds it, runs the
// action on it and closes it.
uint16_t WithFileHeld(const rt::CountedString& path, const LockWait& wait, HeldAction action,
                      void* context) {
  bool wasChecking = rt::IoChecking;
  uint8_t mode = rt::FileMode;
  rt::IoChecking = false;
  // Reading IOResult clears an error left by earlier file work, which would otherwise make the
  // runtime skip the calls below. Checking is off so that a refused open comes back as a code
  // instead of a runtime error.
  rt::IOResult();
  TickTimer until;
  StartTimerSeconds(until, wait.timeoutSeconds);
  bool told = false;
  uint16_t result = 0;
  for (;;) {
    if (CarrierLost()) {
      rt::IoChecking = wasChecking;
      rt::FileMode = mode;
      ExitOnLostCarrier();
    }
    rt::FileRec f;
    rt::Assign(f, path);
    rt::FileMode = kReadWriteDenyWrite;
    rt::Reset(f, 1);
    result = rt::IOResult();
    if (result == kFileNotFound) {
      result = MakeIfMissing(path);
      if (result == 0) continue;
    }
    if (result == 0) {
      result = action(f, context);
      rt::Close(f);
      uint16_t closed = rt::IOResult();
      if (result == 0) result = closed;
      break;
    }
    // Tested after the attempt, so even a very short time-out gets one try. With the defaults, 10
    // seconds and 250 ms, there are about 40.
    if (!HeldByAnother(result) || TimerExpired(until)) break;
    if (wait.tellCaller && !told) {
      told = true;
      DoorWriteLn(KitText(KitTextId::kFileBusy));
    }
    TickTimer pause;
    StartTimer(pause, MsToTicks(wait.retryDelayMs));
    while (!TimerExpired(pause) && !CarrierLost()) GiveUpTimeSlice();
  }
  if (HeldByAnother(result)) result = lockBusyError;
  rt::FileMode = mode;
  rt::IoChecking = wasChecking;
  return result;
}

struct AppendJob {
  const uint8_t* bytes;
  uint16_t n;
};

uint16_t AppendHeld(rt::FileRec& f, void* context) {
  const AppendJob& job = *static_cast<const AppendJob*>(context);
  rt::Seek(f, rt::FileSize(f));
  uint16_t moved = rt::BlockWrite(f, job.bytes, job.n);
  uint16_t result = rt::IOResult();
  if (result == 0 && moved != job.n) result = 101;
  return result;
}

struct UpdateJob {
  uint16_t size;
  int32_t number;
  RecordUpdate update;
  void* context;
};

// One buffer serves every update, so the pointer an update function gets is good only during its
// call, and that function must not start another record update.
uint8_t recordBuffer[maxLockedRecordSize];

uint16_t UpdateHeld(rt::FileRec& f, void* context) {
  const UpdateJob& job = *static_cast<const UpdateJob*>(context);
  int32_t offset = job.number * job.size;
  int32_t size = rt::FileSize(f);
  // With 100-byte records, number 3 starts at 300. A 300-byte file gains a zeroed record there; a
  // 299-byte file would be left with a gap, so the answer is 100, the runtime's disk read error.
  if (offset > size) return 100;
  for (uint16_t i = 0; i < job.size; ++i) recordBuffer[i] = 0;
  rt::Seek(f, offset);
  if (offset + job.size <= size) {
    uint16_t got = rt::BlockRead(f, recordBuffer, job.size);
    if (uint16_t e = rt::IOResult()) return e;
    if (got != job.size) return 100;
  }
  if (!job.update(recordBuffer, job.size, job.context)) return 0;
  // The read moved the file position past the record, so it is set back before the write.
  rt::Seek(f, offset);
  uint16_t moved = rt::BlockWrite(f, recordBuffer, job.size);
  if (uint16_t e = rt::IOResult()) return e;
  return moved == job.size ? 0 : 101;
}

}  // namespace

uint16_t DoorAppendLocked(const rt::CountedString& path, const uint8_t* bytes, uint16_t n,
                          const LockWait& wait) {
  AppendJob job{bytes, n};
  return WithFileHeld(path, wait, AppendHeld, &job);
}

uint16_t DoorAppendLineLocked(const rt::CountedString& path, const rt::CountedString& line,
                              const LockWait& wait) {
  uint8_t bytes[257];
  for (int i = 0; i < line.Length(); ++i) bytes[i] = line[i];
  bytes[line.Length()] = '\r';
  bytes[line.Length() + 1] = '\n';
  return DoorAppendLocked(path, bytes, uint16_t(line.Length() + 2), wait);
}

uint16_t DoorUpdateRecordLocked(const rt::CountedString& path, uint16_t recordSize,
                                int32_t recordNumber, RecordUpdate update, void* context,
                                const LockWait& wait) {
  if (recordSize == 0 || recordSize > maxLockedRecordSize || recordNumber < 0 || !update)
    return 1;  // DOS's "invalid function": a call that cannot be made
  UpdateJob job{recordSize, recordNumber, update, context};
  return WithFileHeld(path, wait, UpdateHeld, &job);
}

}  // namespace velkan
