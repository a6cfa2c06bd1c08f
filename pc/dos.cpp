// The INT 21h dispatcher and DOS's small services: drives, DTA, vectors, date and
// time, version, break flag, PSP, list of lists, extended error.
#include <cstring>

#include "pc/clock.h"
#include "pc/dos_internal.h"

namespace pc {

namespace {
HostFiles* hostFiles = nullptr;

constexpr uint16_t kRootPsp = kFirstMcbSeg + 1;
constexpr uint16_t kRootPspParas = 0x10;
constexpr uint16_t kRootEnv = kRootPsp + kRootPspParas + 1;
constexpr uint16_t kRootEnvParas = 0x10;

bool ValidDate(uint16_t y, uint8_t m, uint8_t d) {
  static const uint8_t days[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (y < 1980 || y > 2099 || m < 1 || m > 12 || d < 1 || d > days[m - 1]) return false;
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return !(m == 2 && d == 29 && !leap);
}

void Terminate(uint8_t code) {
  if (dos::S().terminate) dos::S().terminate(code);
}

void Int20(Registers&) { Terminate(0); }
void Int22(Registers&) {}
void Int23(Registers&) {}
// Critical errors fail the call, as a program that installs no handler of its own
// would want: no "Abort, Retry, Fail?" on a machine without a DOS prompt.
void Int24(Registers& r) { r.al = 3; }
void Int27(Registers&) { Terminate(0); }
void Int2E(Registers& r) { r.ax = 0xFFFF; }
void Int21Vector(Registers& r) { Int21(r); }

void WriteStdout(const uint8_t* p, size_t n) {
  if (dos::S().sink) {
    dos::S().sink(p, n);
  } else if (HostFiles* f = dos::Files()) {
    uint32_t put;
    f->Write(1, p, uint32_t(n), put);
  }
}

void ErrorClass(uint16_t code, uint8_t& cls, uint8_t& action, uint8_t& locus) {
  locus = 2;  // block device
  action = 3;  // ask the user
  switch (code) {
    case 0x02:
    case 0x03:
    case 0x12: cls = 8; break;  // not found
    case 0x04: cls = 1; action = 4; locus = 1; break;  // out of resource
    case 0x05: cls = 3; break;  // authorisation
    case 0x07:
    case 0x08:
    case 0x09: cls = 1; action = 5; locus = 5; break;  // memory
    case 0x20:
    case 0x21: cls = 10; action = 2; break;  // locked: retry after a pause
    case 0x50: cls = 12; break;  // already exists
    default: cls = 7; action = 4; locus = 1; break;  // application error
  }
}
}  // namespace

void SetHostFiles(HostFiles* f) { hostFiles = f; }
HostFiles* GetHostFiles() { return hostFiles; }

namespace dos {

State& S() {
  static State s;
  return s;
}
HostFiles* Files() { return hostFiles; }

void Ok(Registers& r) { r.flags &= ~kFlagCarry; }

void FailAs(Registers& r, uint16_t ax, uint16_t extended) {
  r.ax = ax;
  r.flags |= kFlagCarry;
  State& s = S();
  s.lastError = extended;
  ErrorClass(extended, s.errClass, s.errAction, s.errLocus);
}
void Fail(Registers& r, uint16_t code) { FailAs(r, code, code); }

std::string ReadAsciiz(FarPtr p, size_t max) {
  std::string s;
  for (size_t i = 0; i < max; ++i) {
    uint8_t c = *Mem(p + uint16_t(i));
    if (!c) break;
    s.push_back(char(c));
  }
  return s;
}

void WriteAsciiz(FarPtr p, const std::string& s) {
  for (size_t i = 0; i < s.size(); ++i) *Mem(p + uint16_t(i)) = uint8_t(s[i]);
  *Mem(p + uint16_t(s.size())) = 0;
}

}  // namespace dos

using dos::Fail;
using dos::Ok;
using dos::S;
using dos::State;

void SetStdoutSink(StdoutSink sink) { S().sink = sink; }
void SetTerminateHook(TerminateHook hook) { S().terminate = hook; }
bool DosInstalled() { return S().installed; }

uint16_t CurrentPsp() { return S().psp; }
void SetCurrentPsp(uint16_t psp) { S().psp = psp; }
FarPtr CurrentDta() { return S().dta; }
void SetCurrentDta(FarPtr dta) { S().dta = dta; }

void BuildPsp(uint16_t seg, uint16_t parent, uint16_t memTop, uint16_t envSeg,
              const std::string& tail) {
  uint8_t* p = Mem(FarPtr(seg, 0));
  std::memset(p, 0, 0x100);
  p[psp::kInt20] = 0xCD;
  p[psp::kInt20 + 1] = 0x20;
  uint32_t base = FarPtr(seg, 0).Linear();
  SetRawW(base + psp::kMemTop, memTop);
  p[0x05] = 0x9A;  // the CP/M-style far call into DOS
  SetRawL(base + psp::kTerminate, GetVector(0x22).AsDword());
  SetRawL(base + psp::kBreak, GetVector(0x23).AsDword());
  SetRawL(base + psp::kCritical, GetVector(0x24).AsDword());
  SetRawW(base + psp::kParent, parent);
  std::memset(p + psp::kJft, 0xFF, psp::kHandles);
  SetRawW(base + psp::kEnvSeg, envSeg);
  SetRawW(base + psp::kJftSize, psp::kHandles);
  SetRawL(base + psp::kJftPtr, FarPtr(seg, psp::kJft).AsDword());
  SetRawL(base + psp::kPrevPsp, 0xFFFFFFFF);
  p[psp::kVersion] = S().config.versionMajor;
  p[psp::kVersion + 1] = S().config.versionMinor;
  p[psp::kDosCall] = 0xCD;
  p[psp::kDosCall + 1] = 0x21;
  p[psp::kDosCall + 2] = 0xCB;
  std::memset(p + psp::kFcb1 + 1, ' ', 11);
  std::memset(p + psp::kFcb2 + 1, ' ', 11);
  size_t n = tail.size() > 126 ? 126 : tail.size();
  p[psp::kTail] = uint8_t(n);
  std::memcpy(p + psp::kTail + 1, tail.data(), n);
  p[psp::kTail + 1 + n] = 0x0D;
  if (parent != seg && parent != 0) dos::InheritJft(seg, parent);
}

void InstallDos(const DosConfig& config) {
  State& s = S();
  StdoutSink sink = s.sink;
  TerminateHook hook = s.terminate;
  s = dos::State();
  s.sink = sink;
  s.terminate = hook;
  s.config = config;
  s.drive = config.currentDrive < 26 ? config.currentDrive : 2;
  s.installed = true;

  SetVector(0x20, RomRoutine(Int20));
  SetVector(0x21, RomRoutine(Int21Vector));
  SetVector(0x22, RomRoutine(Int22));
  SetVector(0x23, RomRoutine(Int23));
  SetVector(0x24, RomRoutine(Int24));
  SetVector(0x27, RomRoutine(Int27));
  SetVector(0x2E, RomRoutine(Int2E));

  // Kernel data: the list of lists with the first MCB just before it.
  uint32_t lol = FarPtr(kDosDataSeg, kListOfLists).Linear();
  std::memset(Mem(lol - 0x26), 0, 0x80);
  SetRawW(lol - 2, kFirstMcbSeg);
  *Mem(lol + 0x20) = 0;   // block devices
  *Mem(lol + 0x21) = 26;  // LASTDRIVE

  dos::InitMemory();
  uint16_t seg = 0, largest = 0;
  DosAllocate(kRootPspParas, kRootPsp, seg, largest);
  DosAllocate(kRootEnvParas, kRootPsp, seg, largest);
  DosSetBlockName(kRootPsp, "COMMAND");
  std::memset(Mem(FarPtr(kRootEnv, 0)), 0, kRootEnvParas * 16u);

  dos::ResetFiles();
  dos::InitCurrentDirs();
  s.psp = kRootPsp;
  BuildPsp(kRootPsp, kRootPsp, kMemoryTopSeg, kRootEnv, "");
  dos::StandardJft(kRootPsp);
  s.dta = FarPtr(kRootPsp, psp::kTail);
}

void Int21(Registers& r) {
  State& s = S();
  if (!s.installed) {
    Fail(r, 1);
    return;
  }
  switch (r.ah) {
    case 0x00:
      Terminate(0);
      return;
    case 0x02: {
      uint8_t c = r.dl;
      WriteStdout(&c, 1);
      r.al = c;
      return;
    }
    case 0x06:
      if (r.dl != 0xFF) {
        uint8_t c = r.dl;
        WriteStdout(&c, 1);
        r.al = c;
      } else {
        r.al = 0;
        r.flags |= kFlagZero;
      }
      return;
    case 0x09: {
      FarPtr p(r.ds, r.dx);
      std::string text;
      for (uint32_t i = 0; i < 0xFFFF; ++i) {
        uint8_t c = *Mem(p + uint16_t(i));
        if (c == '$') break;
        text.push_back(char(c));
      }
      WriteStdout(reinterpret_cast<const uint8_t*>(text.data()), text.size());
      r.al = '$';
      return;
    }
    case 0x0D:
      return;
    case 0x0E:
      if (r.dl < 26 && !s.config.drives[r.dl].empty()) s.drive = r.dl;
      r.al = 26;
      return;
    case 0x19:
      r.al = s.drive;
      return;
    case 0x1A:
      s.dta = FarPtr(r.ds, r.dx);
      return;
    case 0x2F:
      r.es = s.dta.seg;
      r.bx = s.dta.ofs;
      return;
    case 0x25:
      SetVector(r.al, FarPtr(r.ds, r.dx));
      return;
    case 0x35: {
      FarPtr v = GetVector(r.al);
      r.es = v.seg;
      r.bx = v.ofs;
      return;
    }
    case 0x2A: {
      DateTime t = ClockNow();
      r.cx = t.year;
      r.dh = t.month;
      r.dl = t.day;
      r.al = t.weekday;
      return;
    }
    case 0x2B:
      if (!ValidDate(r.cx, r.dh, r.dl)) {
        r.al = 0xFF;
        return;
      }
      SetClockDate(r.cx, r.dh, r.dl);
      r.al = 0;
      return;
    case 0x2C: {
      DateTime t = ClockNow();
      r.ch = t.hour;
      r.cl = t.minute;
      r.dh = t.second;
      r.dl = t.hundredths;
      return;
    }
    case 0x2D:
      if (r.ch > 23 || r.cl > 59 || r.dh > 59 || r.dl > 99) {
        r.al = 0xFF;
        return;
      }
      SetClockTime(r.ch, r.cl, r.dh, r.dl);
      r.al = 0;
      return;
    case 0x2E:
      s.verify = r.al != 0;
      return;
    case 0x54:
      r.al = s.verify ? 1 : 0;
      return;
    case 0x30:
      r.al = s.config.versionMajor;
      r.ah = s.config.versionMinor;
      r.bh = 0xFF;  // MS-DOS
      r.bl = 0;
      r.cx = 0;
      return;
    case 0x33:
      switch (r.al) {
        case 0x00: r.dl = s.breakFlag ? 1 : 0; return;
        case 0x01: s.breakFlag = r.dl != 0; return;
        case 0x05: r.dl = 3; return;  // booted from C:
        case 0x06:
          r.bl = s.config.versionMajor;
          r.bh = s.config.versionMinor;
          r.dl = 0;
          r.dh = 0;
          return;
        default: r.al = 0xFF; return;
      }
    case 0x4B:
      // Running programs is not offered yet.
      Fail(r, 1);
      return;
    case 0x4C:
      Terminate(r.al);
      return;
    case 0x4D:
      r.ax = 0;
      Ok(r);
      return;
    case 0x50:
      s.psp = r.bx;
      return;
    case 0x51:
    case 0x62:
      r.bx = s.psp;
      return;
    case 0x52:
      r.es = kDosDataSeg;
      r.bx = kListOfLists;
      return;
    case 0x59:
      r.ax = s.lastError;
      r.bh = s.errClass;
      r.bl = s.errAction;
      r.ch = s.errLocus;
      return;
    default:
      break;
  }
  if (dos::FileFunction(r)) return;
  if (dos::MemoryFunction(r)) return;
  Fail(r, 1);
}

}  // namespace pc
