/*
 * Builds waits, string reads, option changes and line tests on top of the port driver's entry
 * points. Waiting calls start a timer and poll, with WaitCheck ending the poll on time-out or
 * abort and leaving a plain code in LastPortError; the caller then hands that code plus
 * errReported to ReportError. String reads loop over single bytes, and with peek-ahead they can
 * first look for a complete string without consuming input. LastPortError is shared by the whole
 * layer, so a result must be examined before the next call clears it.
 */
#include "comm/port_services.h"

#include "pc/cpu.h"

namespace velkan {

namespace {

constexpr uint8_t kMsrDcd = 0x80;
constexpr uint8_t kLsrTemt = 0x40;
constexpr uint8_t kMcrDtr = 0x01;
constexpr uint8_t kMcrRts = 0x02;

// The remainder strips the errReported mark, so a plain and an already reported code are
// recognised alike.
bool WaitEnded(uint16_t code) {
  uint16_t base = uint16_t(code % errReported);
  return base == errTimedOut || base == errAborted;
}

uint8_t Upper(uint8_t c) {
  return (c >= 'a' && c <= 'z') ? uint8_t(c - 32) : c;
}

}  // namespace

CharSet MakeCharSet(std::initializer_list<uint8_t> members) {
  CharSet s;
  for (uint8_t c : members) IncludeChar(s, c);
  return s;
}
// Byte 13 (carriage return) lands in bits[1], since 13 / 8 is 1, under mask 20h, since 13 mod 8 is
// 5.
void IncludeChar(CharSet& set, uint8_t c) {
  set.bits[c >> 3] |= uint8_t(1u << (c & 7));
}
bool InCharSet(const CharSet& set, uint8_t c) {
  return (set.bits[c >> 3] >> (c & 7)) & 1;
}
bool CharSetEmpty(const CharSet& set) {
  for (uint8_t b : set.bits)
    if (b) return false;
  return true;
}

// Protected bits are dropped silently: 1001h sets only 0001h.
void SetPortOptions(ComPort port, uint16_t bits) {
  Rec(port)->options |= uint16_t(bits & ~ProtectedOptions);
}
void ClearPortOptions(ComPort port, uint16_t bits) {
  Rec(port)->options &= uint16_t(~(bits & ~ProtectedOptions));
}
// True only when all the given bits are set; asking for 0 therefore gives true.
bool PortOptionsSet(ComPort port, uint16_t bits) {
  return (Rec(port)->options & bits) == bits;
}

void FlushInput(ComPort port) {
  FlushBuffers(port, true, false);
}
void FlushOutput(ComPort port) {
  FlushBuffers(port, false, true);
}

uint16_t InputCount(ComPort port) {
  uint16_t rxFree = 0, txFree = 0, rxUsed = 0, txUsed = 0;
  BufferCounts(port, rxFree, txFree, rxUsed, txUsed);
  return rxUsed;
}

// Leaves the plain code without errReported, because reporting is up to the caller. The timer is
// tested first, so an expired wait counts as a time-out even if abortProc would also have ended
// it.
bool WaitCheck(ComPort port, TickTimer timer) {
  if (TimerExpired(timer)) {
    LastPortError = errTimedOut;
    return true;
  }
  PortAbortProc abort = PortProcAt<PortAbortProc>(Rec(port)->abortProc);
  if (abort && abort()) {
    LastPortError = errAborted;
    return true;
  }
  return false;
}

void DrainOutput(ComPort port, uint16_t ticks) {
  LastPortError = 0;
  TickTimer timer;
  StartTimer(timer, ticks);
  // Ends when the software queue is empty; the chip may still be shifting out its last bytes,
  // which TransmitterEmpty can tell.
  while (LastPortError == 0 && Rec(port)->txCount != 0 && !WaitCheck(port, timer)) {
  }
  if (WaitEnded(LastPortError))
    ReportError(port, uint16_t(LastPortError % errReported + errReported));
}

void EnableHardwareFlow(ComPort port, uint16_t stopAt, uint16_t resumeAt, uint16_t flowOptions) {
  SetHardwareFlow(port, true, stopAt, resumeAt, flowOptions);
}

// The driver sets both lines in one call, so the other line's present state is taken from the
// record and passed along.
void SetDtr(ComPort port, bool on) {
  SetModemLines(port, on, (Rec(port)->modemControl & kMcrRts) != 0);
}
void SetRts(ComPort port, bool on) {
  SetModemLines(port, (Rec(port)->modemControl & kMcrDtr) != 0, on);
}

// The caller gets the full status, while the mask applies to the record alone. With keepMask F0h
// the change bits in the low half are returned once and then forgotten, and the line levels stay.
uint8_t ReadModemStatus(ComPort port, uint8_t keepMask) {
  bool was = pc::DisableInterrupts();
  uint8_t status = ModemStatus(port);
  Rec(port)->modemStatus = status;
  pc::RestoreInterrupts(was);
  was = pc::DisableInterrupts();
  Rec(port)->modemStatus &= keepMask;
  pc::RestoreInterrupts(was);
  return status;
}

bool CarrierDetect(ComPort port) {
  return (ReadModemStatus(port, 0xFF) & kMsrDcd) != 0;
}

bool TransmitterEmpty(ComPort port) {
  uint8_t ls = LineStatus(port);
  Rec(port)->lineStatus = ls;
  return (ls & kLsrTemt) != 0;
}

void GetByteTimed(ComPort port, uint8_t& c, uint16_t ticks) {
  LastPortError = 0;
  // What the caller finds in c when the wait times out or is aborted.
  c = 0xFF;
  if (CharReady(port)) {
    GetByte(port, c);
    return;
  }
  TickTimer timer;
  StartTimer(timer, ticks);
  while (!CharReady(port) && !WaitCheck(port, timer)) {
  }
  if (LastPortError == errTimedOut || LastPortError == errAborted) {
    ReportError(port, uint16_t(LastPortError + errReported));
    return;
  }
  GetByte(port, c);
}

void PeekByteTimed(ComPort port, uint8_t& c, uint16_t depth, uint16_t ticks) {
  LastPortError = 0;
  // Depth 0 counts as ready at once and is left to the driver's PeekByte to judge.
  auto ready = [&] { return depth == 1 ? CharReady(port) : InputCount(port) >= depth; };
  if (ready()) {
    PeekByte(port, c, depth);
    return;
  }
  TickTimer timer;
  StartTimer(timer, ticks);
  bool isReady = false;
  while (!(isReady = ready()) && !WaitCheck(port, timer)) {
  }
  if (isReady) {
    PeekByte(port, c, depth);
    return;
  }
  if (LastPortError == errTimedOut || LastPortError == errAborted)
    ReportError(port, uint16_t(LastPortError + errReported));
}

// Works both ways: 'A' (65) adds 97 and 'a' (97) adds 65. The second loop also meets members the
// first one added, which only maps them back onto themselves.
void FoldCharSet(CharSet& set) {
  for (int c = 64; c <= 96; ++c)
    if (InCharSet(set, uint8_t(c))) IncludeChar(set, uint8_t(c + 32));
  for (int c = 96; c <= 128; ++c)
    if (InCharSet(set, uint8_t(c))) IncludeChar(set, uint8_t(c - 32));
}

// Tells whether a string read could complete now, without consuming input. The set comes by value,
// so folding it here leaves the caller's copy alone.
bool InputHasSetChar(ComPort port, uint16_t count, CharSet set) {
  if (!Rec(port)->peekAhead) {
    ReportError(port, errNeedsPeekAhead);
    return false;
  }
  uint16_t used = InputCount(port);
  // Enough bytes for the full length complete a string even without a delimiter; count 0 means no
  // length limit.
  if (count > 0 && count <= used) return true;
  if (CharSetEmpty(set)) return false;
  if (Rec(port)->options & optIgnoreCase) FoldCharSet(set);
  for (uint16_t depth = 1; depth <= used; ++depth) {
    uint8_t c = 0;
    PeekByte(port, c, depth);
    if (InCharSet(set, c)) return true;
  }
  return false;
}

namespace {

// An overrun or a full buffer lost bytes before this one; the byte itself is good and
// belongs to the string.
bool ByteCameWithReport(uint16_t code) {
  uint16_t kind = uint16_t(code % errReported);
  return kind == errOverrun || kind == errBufferFull;
}

// The common end of a string: delimiter kept or dropped.
void FinishString(ComPort port, rt::CountedString& s, int length, bool onDelimiter) {
  // The delimiter has left the input either way; this only decides whether it counts. "AB" plus a
  // delimiter gives length 2, or 3 with optKeepDelimiter.
  if (onDelimiter && !(Rec(port)->options & optKeepDelimiter)) --length;
  s.SetLength(uint8_t(length));
}

}  // namespace

// Reads what is already waiting and never waits for more. A string ends at a member of set, after
// maxLen bytes when maxLen is not 0, on an error, or at 255 bytes.
void ReadString(ComPort port, rt::CountedString& s, uint8_t maxLen, CharSet set) {
  LastPortError = 0;
  s.Clear();
  bool noSet = CharSetEmpty(set);
  if (maxLen == 0 && noSet) {
    ReportError(port, errBadArgument);
    return;
  }
  uint16_t options = Rec(port)->options;
  if (!noSet && (options & optIgnoreCase)) FoldCharSet(set);
  // Without optPartialStrings the read is all or nothing: an incomplete string stays in the input
  // for a later try.
  if (!(options & optPartialStrings) && Rec(port)->peekAhead) {
    if (!InputHasSetChar(port, maxLen, set)) {
      ReportError(port, uint16_t(errNoData + errReported));
      return;
    }
  }
  for (int i = 1;; ++i) {
    if (!CharReady(port)) {
      ReportError(port, uint16_t((i == 1 ? errNoData : errPartialString) + errReported));
      s.SetLength(uint8_t(i - 1));
      return;
    }
    uint8_t c = 0;
    GetByte(port, c);
    if (LastPortError != 0) {
      s.data[i - 1] = c;
      // The byte is stored in any case, but counts towards the length only if the error was about
      // bytes lost before it.
      s.SetLength(uint8_t(ByteCameWithReport(LastPortError) ? i : i - 1));
      return;
    }
    s.data[i - 1] = c;
    bool delimiter = InCharSet(set, c);
    bool complete = delimiter || (maxLen != 0 && i >= maxLen);
    if (complete) {
      FinishString(port, s, i, delimiter);
      return;
    }
    // The length is held in one byte, so no further byte could be counted.
    if (i == 255) {
      ReportError(port, uint16_t(errStringTooLong + errReported));
      s.SetLength(255);
      return;
    }
  }
}

void ReadStringTimed(ComPort port, rt::CountedString& s, uint8_t maxLen, CharSet set,
                     uint16_t ticks) {
  LastPortError = 0;
  s.Clear();
  // Without a length and a delimiter nothing could ever complete; say so at once
  // instead of after the whole wait.
  if (maxLen == 0 && CharSetEmpty(set)) {
    ReportError(port, errBadArgument);
    return;
  }
  TickTimer timer;
  StartTimer(timer, ticks);
  if (!CharSetEmpty(set) && (Rec(port)->options & optIgnoreCase)) FoldCharSet(set);

  if (Rec(port)->peekAhead) {
    while (!InputHasSetChar(port, maxLen, set) && !WaitCheck(port, timer)) {
    }
    // Saved because ReadString clears LastPortError. When partial strings are allowed, the reason
    // the wait ended is reported again afterwards, unless the read met a different error of its
    // own.
    uint16_t err = LastPortError;
    if (err != 0 && !(Rec(port)->options & optPartialStrings)) {
      ReportError(port, uint16_t(err % errReported + errReported));
      return;
    }
    ReadString(port, s, maxLen, set);
    uint16_t now = uint16_t(LastPortError % errReported);
    if (err != 0 && (LastPortError == 0 || now == errPartialString || now == errNoData))
      ReportError(port, uint16_t(err % errReported + errReported));
    return;
  }

  for (int i = 1;; ++i) {
    uint8_t c = 0;
    // Without peek-ahead the bytes are taken as they come, and each one is given the full ticks.
    GetByteTimed(port, c, ticks);
    if (LastPortError != 0) {
      if (LastPortError % errReported == errNoData)
        ReportError(port, uint16_t(errPartialString + errReported));
      s.data[i - 1] = c;
      s.SetLength(uint8_t(ByteCameWithReport(LastPortError) ? i : i - 1));
      return;
    }
    s.data[i - 1] = c;
    bool delimiter = InCharSet(set, c);
    if (delimiter || (maxLen != 0 && i >= maxLen)) {
      FinishString(port, s, i, delimiter);
      return;
    }
    if (i == 255) {
      ReportError(port, uint16_t(errStringTooLong + errReported));
      s.SetLength(255);
      return;
    }
  }
}

void WaitForString(ComPort port, const rt::CountedString& text, uint16_t ticks) {
  LastPortError = 0;
  // An empty text has arrived before anything is read.
  if (text.Empty()) return;
  bool fold = (Rec(port)->options & optIgnoreCase) != 0;
  // A copy, so that upper-casing does not touch the caller's text.
  rt::CountedString want = text;
  if (fold)
    for (int i = 0; i < want.len; ++i) want.data[i] = Upper(want.data[i]);
  TickTimer timer;
  StartTimer(timer, ticks);
  int matched = 0;
  for (;;) {
    if (CharReady(port)) {
      uint8_t c = 0;
      GetByte(port, c);
      ++matched;
      if (fold) c = Upper(c);
      if (c == want.At(matched)) {
        if (matched == want.len) return;
      } else {
        matched = (c == want.At(1)) ? 1 : 0;
      }
    }
    // Tested after each byte as well, so a steady stream of other input cannot outlast the time
    // limit. An error left by GetByte ends the wait too.
    if (WaitCheck(port, timer) || LastPortError != 0) break;
  }
  if (WaitEnded(LastPortError))
    ReportError(port, uint16_t(LastPortError % errReported + errReported));
}

void InitPortServices() {}

}  // namespace velkan
