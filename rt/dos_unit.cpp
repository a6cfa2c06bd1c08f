#include "rt/dos_unit.h"

#include <cstring>

#include "pc/memory.h"
#include "pc/run_time_calls.h"
#include "rt/files.h"

namespace rt {

int DosError = 0;

namespace {

constexpr uint16_t kTail = 0x80, kEnvSeg = 0x2C;

bool IsBlank(uint8_t c) {
  return c == ' ' || c == '\t';
}

// The words of the command tail.
int Params(CountedString* out, int wanted) {
  uint16_t psp = PrefixSeg();
  uint8_t n = pc::PeekB(psp, kTail);
  // The text runs from 81h to the end of the PSP at FFh, 127 bytes; a larger length would read
  // beyond it.
  if (n > 127) n = 127;
  // The tail ends at its length or at the CR after it, whichever comes first.
  for (int k = 0; k < n; ++k) {
    if (pc::PeekB(psp, uint16_t(kTail + 1 + k)) == 0x0D) {
      n = uint8_t(k);
      break;
    }
  }
  int count = 0;
  int i = 0;
  while (i < n) {
    while (i < n && IsBlank(pc::PeekB(psp, uint16_t(kTail + 1 + i)))) ++i;
    if (i >= n) break;
    ++count;
    CountedString word;
    while (i < n) {
      uint8_t c = pc::PeekB(psp, uint16_t(kTail + 1 + i));
      if (IsBlank(c)) break;
      word.Append(c);
      ++i;
    }
    // Stopping here makes the result equal wanted when that word exists, and smaller when it
    // doesn't, which ParamStr tests. ParamCount passes 0, which never matches, so the scan runs on
    // and returns the total.
    if (count == wanted && out) {
      *out = word;
      return count;
    }
  }
  return count;
}

uint16_t EnvSeg() {
  return pc::PeekW(PrefixSeg(), kEnvSeg);
}

// The offset of the i-th (1-based) string of the environment, or -1.
int EnvAt(int index) {
  uint16_t seg = EnvSeg();
  if (!seg) return -1;
  uint32_t ofs = 0;
  for (int i = 1; ofs < 0x8000; ++i) {
    // ofs is at the start of a string here, so a zero byte is the empty string that ends the
    // environment.
    if (pc::PeekB(seg, uint16_t(ofs)) == 0) return -1;
    if (i == index) return int(ofs);
    while (ofs < 0x8000 && pc::PeekB(seg, uint16_t(ofs))) ++ofs;
    ++ofs;
  }
  return -1;
}

CountedString EnvText(uint32_t ofs) {
  uint16_t seg = EnvSeg();
  CountedString s;
  for (; ofs < 0x8000; ++ofs) {
    uint8_t c = pc::PeekB(seg, uint16_t(ofs));
    if (!c) break;
    s.Append(c);
  }
  return s;
}

uint8_t Up(uint8_t c) {
  return c >= 'a' && c <= 'z' ? uint8_t(c - 32) : c;
}

void Call(pc::Registers& r) {
  // Cleared first, so that a carry left in r by the caller can't be taken for an error.
  r.flags &= ~pc::kFlagCarry;
  pc::Intr(0x21, r);
  DosError = (r.flags & pc::kFlagCarry) ? r.ax : 0;
}

// Searches run with the DTA in the transfer area and are copied out, so the
// program's own DTA is left as it was.
constexpr pc::FarPtr kSearchDta(0xFFFF, 0xFC00);

// Saves the current DTA address, points DOS at the transfer area, runs the call in r and restores
// the address, whether or not the call failed.
void Search(pc::Registers& r, SearchRec& s) {
  pc::Registers q;
  q.ah = 0x2F;
  pc::Intr(0x21, q);
  pc::FarPtr saved(q.es, q.bx);
  q = pc::Registers();
  q.ah = 0x1A;
  q.ds = kSearchDta.seg;
  q.dx = kSearchDta.ofs;
  pc::Intr(0x21, q);
  // The record goes in as well as out: DOS continues a search from the state it left in the DTA,
  // which FindNext must hand back.
  std::memcpy(pc::Mem(kSearchDta), &s, sizeof s);
  Call(r);
  std::memcpy(&s, pc::Mem(kSearchDta), sizeof s);
  q = pc::Registers();
  q.ah = 0x1A;
  q.ds = saved.seg;
  q.dx = saved.ofs;
  pc::Intr(0x21, q);
}

}  // namespace

uint16_t ParamCount() {
  return uint16_t(Params(nullptr, 0));
}

CountedString ParamStr(int index) {
  if (index == 0) {
    uint16_t seg = EnvSeg();
    if (!seg) return {};
    uint32_t ofs = 0;
    while (ofs < 0x8000 && pc::PeekB(seg, uint16_t(ofs))) {
      while (ofs < 0x8000 && pc::PeekB(seg, uint16_t(ofs))) ++ofs;
      ++ofs;
    }
    // With the one string "A=1", the loop stops at offset 4, the empty string; the word count is
    // then at 5 and the program's path at 7.
    ofs += 1;  // the empty string
    if (pc::PeekW(seg, uint16_t(ofs)) < 1) return {};
    return EnvText(ofs + 2);
  }
  CountedString s;
  if (index < 0 || Params(&s, index) < index) return {};
  return s;
}

CountedString GetEnv(const CountedString& name) {
  for (int i = 1;; ++i) {
    int at = EnvAt(i);
    if (at < 0) return {};
    CountedString e = EnvText(uint32_t(at));
    int eq = PosChar('=', e);
    // Without '=' eq is 0, and -1 equals no length. For "PATH=C:\" eq is 5, so a name of 4
    // characters goes on to the comparison and the value starts at position 6.
    if (eq - 1 != name.Length()) continue;
    bool same = true;
    for (int k = 0; k < name.Length() && same; ++k) same = Up(e[k]) == Up(name[k]);
    if (same) return Copy(e, eq + 1, 255);
  }
}

uint16_t EnvCount() {
  uint16_t n = 0;
  while (EnvAt(n + 1) >= 0) ++n;
  return n;
}

CountedString EnvStr(int index) {
  int at = EnvAt(index);
  return at < 0 ? CountedString() : EnvText(uint32_t(at));
}

void GetDate(uint16_t& year, uint16_t& month, uint16_t& day, uint16_t& dayOfWeek) {
  pc::Registers r;
  r.ah = 0x2A;
  pc::Intr(0x21, r);
  year = r.cx;
  month = r.dh;
  day = r.dl;
  dayOfWeek = r.al;
}

void GetTime(uint16_t& hour, uint16_t& minute, uint16_t& second, uint16_t& hundredths) {
  pc::Registers r;
  r.ah = 0x2C;
  pc::Intr(0x21, r);
  hour = r.ch;
  minute = r.cl;
  second = r.dh;
  hundredths = r.dl;
}

void SetDate(uint16_t year, uint16_t month, uint16_t day) {
  pc::Registers r;
  r.ah = 0x2B;
  r.cx = year;
  r.dh = uint8_t(month);
  r.dl = uint8_t(day);
  pc::Intr(0x21, r);
}

void SetTime(uint16_t hour, uint16_t minute, uint16_t second, uint16_t hundredths) {
  pc::Registers r;
  r.ah = 0x2D;
  r.ch = uint8_t(hour);
  r.cl = uint8_t(minute);
  r.dh = uint8_t(second);
  r.dl = uint8_t(hundredths);
  pc::Intr(0x21, r);
}

void FindFirst(const CountedString& path, uint8_t attr, SearchRec& s) {
  // Room for the longest text, 255 bytes, and the zero that ends it.
  char name[256];
  std::memcpy(name, path.data, path.Length());
  name[path.Length()] = 0;
  pc::FarPtr p = TransferPath(name);
  pc::Registers r;
  r.ah = 0x4E;
  r.cx = attr;
  r.ds = p.seg;
  r.dx = p.ofs;
  Search(r, s);
}

void FindNext(SearchRec& s) {
  pc::Registers r;
  r.ah = 0x4F;
  Search(r, s);
}

uint16_t DosVersion() {
  pc::Registers r;
  r.ah = 0x30;
  pc::Intr(0x21, r);
  return r.ax;
}

void GetIntVec(uint8_t n, pc::FarPtr& vector) {
  pc::Registers r;
  r.ah = 0x35;
  r.al = n;
  pc::Intr(0x21, r);
  vector = pc::FarPtr(r.es, r.bx);
}

void SetIntVec(uint8_t n, pc::FarPtr vector) {
  pc::Registers r;
  r.ah = 0x25;
  r.al = n;
  r.ds = vector.seg;
  r.dx = vector.ofs;
  pc::Intr(0x21, r);
}

// Errors stay in r for the caller to read from the carry flag and AX.
void MsDos(pc::Registers& r) {
  pc::Intr(0x21, r);
}

uint16_t PrefixSeg() {
  pc::Registers r;
  r.ah = 0x62;
  pc::Intr(0x21, r);
  return r.bx;
}

int64_t ClockMicros() {
  return pc::ClockMicros();
}

int64_t ClockMicrosAtTickEdge(int32_t ticksAhead) {
  return pc::ClockMicrosAtTickEdge(ticksAhead);
}

void IdleUntil(int64_t clockMicros) {
  pc::IdleUntil(clockMicros);  // kNoDeadline is the machine's own
}

void SetHangupHandler(HangupProcedure handler) {
  pc::SetHangupHandler(handler);
}

}  // namespace rt
