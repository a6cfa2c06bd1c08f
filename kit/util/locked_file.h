// A shared file changed by one node at a time: an append and a record update, each under
// the file held against other writers (other nodes, the BBS, any program with a lock on
// it), tried again after a delay while someone else holds it, with the carrier watched
// and a word to the caller while it waits.
#pragma once
#include <cstdint>

#include "rt/counted_string.h"

namespace velkan {

struct LockWait {
  uint16_t timeoutSeconds = 10;  // then the change is given up, the file untouched
  uint16_t retryDelayMs = 250;
  bool tellCaller = true;  // the kit's busy text once, when the first try is refused
};

// The DOS error that means another program still held the file when the wait ended.
constexpr uint16_t lockBusyError = 0x20;
// The largest record DoorUpdateRecordLocked takes.
constexpr uint16_t maxLockedRecordSize = 4096;

// Appends n bytes at the file's end (making the file when there is none). Returns 0, or
// the DOS error (lockBusyError after the time-out); nothing is written unless all is.
uint16_t DoorAppendLocked(const rt::CountedString& path, const uint8_t* bytes, uint16_t n,
                          const LockWait& wait = LockWait{});
// The text and CR LF as one line of a text file.
uint16_t DoorAppendLineLocked(const rt::CountedString& path, const rt::CountedString& line,
                              const LockWait& wait = LockWait{});

// Reads record number (from 0) of recordSize bytes, lets update change it (a record just
// past the end starts zeroed and is added), and writes it back if update answered true,
// all while the file is held. Returns 0 or the DOS error, as the append does.
using RecordUpdate = bool (*)(uint8_t* record, uint16_t size, void* context);
uint16_t DoorUpdateRecordLocked(const rt::CountedString& path, uint16_t recordSize,
                                int32_t recordNumber, RecordUpdate update, void* context,
                                const LockWait& wait = LockWait{});

}  // namespace velkan
