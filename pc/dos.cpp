// The INT 21h dispatcher with its table of functions, and DOS's small services:
// console output, drives, DTA, vectors, date and time, version, break flag, extended
// error.
#include <array>
#include <cctype>
#include <cstring>
#include <memory>

#include "pc/clock.h"
#include "pc/dos_internal.h"

namespace pc {

namespace {
// Routes each INT 21h call to a handler by AH, or by AH and AL, and answers the small services
// from one shared State. InstallDos must run first: it resets that State, fills the handler tables
// once, points the vectors at ROM routines and builds the root process in memory. Int21 then picks
// an entry and Run calls it. Failures pass through FailAs, which sets carry and records the
// details that function 59h later reads back. Console output goes to the sink if one is set, else
// to the host's files.
HostFiles* hostFiles = nullptr;

void RegisterSmallFunctions();

// The root blocks' places are computed, not asked for: the PSP's data starts at 0101h and fills
// 10h paragraphs, the next MCB takes 0111h, so the environment starts at 0112h. InstallDos must
// allocate in that order and with these sizes.
constexpr uint16_t kRootPsp = kFirstMcbSeg + 1;
constexpr uint16_t kRootPspParas = 0x10;
constexpr uint16_t kRootEnv = kRootPsp + kRootPspParas + 1;
constexpr uint16_t kRootEnvParas = 0x10;

bool ValidDate(uint16_t y, uint8_t m, uint8_t d) {
  static const uint8_t days[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month is checked before it indexes the table. February passes here with 29 days, and the
  // leap test below then sorts out the common years: 29 February 2023 fails, 2000 passes through
  // the 400 rule.
  if (y < 1980 || y > 2099 || m < 1 || m > 12 || d < 1 || d > days[m - 1]) return false;
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return !(m == 2 && d == 29 && !leap);
}

void Int20(Registers&) {
  dos::Terminate(0);
}
void Int22(Registers&) {}
void Int23(Registers&) {}
// Critical errors fail the call, as a program that installs no handler of its own
// would want: no "Abort, Retry, Fail?" on a machine without a DOS prompt.
void Int24(Registers& r) {
  r.al = 3;
}
void Int27(Registers&) {
  dos::Terminate(0);
}
void Int2E(Registers& r) {
  r.ax = 0xFFFF;
}
void Int21Vector(Registers& r) {
  Int21(r);
}

void ErrorClass(uint16_t code, uint8_t& cls, uint8_t& action, uint8_t& locus) {
  // These values hold for the cases that set only a class; code 05h, for instance, ends as class
  // 3, action 3, locus 2.
  locus = 2;   // block device
  action = 3;  // ask the user
  switch (code) {
    case 0x02:
    case 0x03:
    case 0x12:
      cls = 8;
      break;  // not found
    case 0x04:
      cls = 1;
      action = 4;
      locus = 1;
      break;  // out of resource
    case 0x05:
      cls = 3;
      break;  // authorisation
    case 0x07:
    case 0x08:
    case 0x09:
      cls = 1;
      action = 5;
      locus = 5;
      break;  // memory
    case 0x20:
    case 0x21:
      cls = 10;
      action = 2;
      break;  // locked: retry after a pause
    case 0x50:
      cls = 12;
      break;  // already exists
    default:
      cls = 7;
      action = 4;
      locus = 1;
      break;  // application error
  }
}
}  // namespace

void SetHostFiles(HostFiles* f) {
  hostFiles = f;
}
HostFiles* GetHostFiles() {
  return hostFiles;
}

namespace dos {

State& S() {
  // Built on first use, so the sink and the terminate hook can be set before InstallDos runs.
  static State s;
  return s;
}
HostFiles* Files() {
  return hostFiles;
}

void Ok(Registers& r) {
  // Clears carry alone; the last recorded error stays for 59h even after later calls succeed.
  r.flags &= ~kFlagCarry;
}

void FailAs(Registers& r, uint16_t ax, uint16_t extended) {
  r.ax = ax;
  r.flags |= kFlagCarry;
  State& s = S();
  s.lastError = extended;
  ErrorClass(extended, s.errClass, s.errAction, s.errLocus);
}
void Fail(Registers& r, uint16_t code) {
  FailAs(r, code, code);
}

void Answer(Registers& r, uint16_t code, uint16_t ax) {
  // The program sees AX = 5, while 59h reports 20h with class 10 and action 2, so it can tell a
  // sharing conflict from a real refusal.
  if (code == 0x20) {
    FailAs(r, 0x05, 0x20);
  } else if (code) {
    Fail(r, code);
  } else {
    r.ax = ax;
    Ok(r);
  }
}

void Terminate(uint8_t code) {
  // Without a hook this simply returns, and the calling handler carries on.
  if (S().terminate) S().terminate(code);
}

void WriteStdout(const uint8_t* p, size_t n) {
  // The sink takes precedence over host descriptor 1. With neither a sink nor host files the
  // output is dropped, and a failed host write is not reported.
  if (S().sink) {
    S().sink(p, n);
  } else if (HostFiles* f = Files()) {
    uint32_t put;
    f->Write(1, p, uint32_t(n), put);
  }
}

std::string Upper(std::string s) {
  for (char& c : s) c = char(std::toupper(uint8_t(c)));
  return s;
}

bool IsSep(char c) {
  return c == '\\' || c == '/';
}

std::string ReadAsciiz(FarPtr p, size_t max) {
  std::string s;
  // A string with no zero byte in the first max bytes comes back cut to max characters, with no
  // error.
  for (size_t i = 0; i < max; ++i) {
    uint8_t c = *Mem(p + uint16_t(i));
    if (!c) break;
    s.push_back(char(c));
  }
  return s;
}

void WriteAsciiz(FarPtr p, const std::string& s) {
  // Writes size + 1 bytes, the closing zero included; the caller must have room for them.
  for (size_t i = 0; i < s.size(); ++i) *Mem(p + uint16_t(i)) = uint8_t(s[i]);
  *Mem(p + uint16_t(s.size())) = 0;
}

}  // namespace dos

using dos::Fail;
using dos::Ok;
using dos::S;
using dos::State;

void SetStdoutSink(StdoutSink sink) {
  S().sink = sink;
}
void SetTerminateHook(TerminateHook hook) {
  S().terminate = hook;
}
bool DosInstalled() {
  return S().installed;
}

uint16_t CurrentPsp() {
  return S().psp;
}
void SetCurrentPsp(uint16_t psp) {
  S().psp = psp;
}
FarPtr CurrentDta() {
  return S().dta;
}
void SetCurrentDta(FarPtr dta) {
  S().dta = dta;
}

void BuildPsp(uint16_t seg, uint16_t parent, uint16_t memTop, uint16_t envSeg,
              const std::string& tail) {
  uint8_t* p = Mem(FarPtr(seg, 0));
  std::memset(p, 0, 0x100);
  p[psp::kInt20] = 0xCD;
  p[psp::kInt20 + 1] = 0x20;
  uint32_t base = FarPtr(seg, 0).Linear();
  SetRawW(base + psp::kMemTop, memTop);
  p[0x05] = 0x9A;  // the CP/M-style far call into DOS
  // Copied from the live vector table, so INT 22h-24h must be set before a PSP is built.
  SetRawL(base + psp::kTerminate, GetVector(0x22).AsDword());
  SetRawL(base + psp::kBreak, GetVector(0x23).AsDword());
  SetRawL(base + psp::kCritical, GetVector(0x24).AsDword());
  SetRawW(base + psp::kParent, parent);
  // FFh marks a handle as closed; the 20 entries run from 18h to 2Bh, right up to the environment
  // word at 2Ch.
  std::memset(p + psp::kJft, 0xFF, psp::kHandles);
  SetRawW(base + psp::kEnvSeg, envSeg);
  SetRawW(base + psp::kJftSize, psp::kHandles);
  SetRawL(base + psp::kJftPtr, FarPtr(seg, psp::kJft).AsDword());
  SetRawL(base + psp::kPrevPsp, 0xFFFFFFFF);
  p[psp::kVersion] = S().config.versionMajor;
  p[psp::kVersion + 1] = S().config.versionMinor;
  // INT 21h followed by a far return, so a program can reach DOS with a far call to PSP:0050.
  p[psp::kDosCall] = 0xCD;
  p[psp::kDosCall + 1] = 0x21;
  p[psp::kDosCall + 2] = 0xCB;
  std::memset(p + psp::kFcb1 + 1, ' ', 11);
  std::memset(p + psp::kFcb2 + 1, ' ', 11);
  // With the longest tail, 126 characters, the text fills 81h-FEh and the carriage return lands on
  // FFh, the PSP's last byte.
  size_t n = tail.size() > 126 ? 126 : tail.size();
  p[psp::kTail] = uint8_t(n);
  std::memcpy(p + psp::kTail + 1, tail.data(), n);
  p[psp::kTail + 1 + n] = 0x0D;
  // The root process is its own parent and has nothing to inherit; InstallDos gives it the
  // standard handles instead.
  if (parent != seg && parent != 0) dos::InheritJft(seg, parent);
}

void InstallDos(const DosConfig& config) {
  State& s = S();
  // The hooks belong to the caller and may be set before installation, so they are carried over
  // the reset of the state.
  StdoutSink sink = s.sink;
  TerminateHook hook = s.terminate;
  s = dos::State();
  s.sink = sink;
  s.terminate = hook;
  s.config = config;
  PlaceCurrentFolder(s.config);
  // Read only after PlaceCurrentFolder, which may change the current drive. A number past Z: falls
  // back to C:.
  s.drive = s.config.currentDrive < 26 ? s.config.currentDrive : 2;
  s.installed = true;
  // The handler tables live outside State and survive a second installation, so they are filled
  // only once.
  static bool registered = false;
  if (!registered) {
    registered = true;
    RegisterSmallFunctions();
    dos::RegisterHandleFunctions();
    dos::RegisterPathFunctions();
    dos::RegisterFindFunctions();
    dos::RegisterProcessFunctions();
    dos::RegisterMemoryFunctions();
  }

  SetVector(0x20, RomRoutine(Int20));
  SetVector(0x21, RomRoutine(Int21Vector));
  SetVector(0x22, RomRoutine(Int22));
  SetVector(0x23, RomRoutine(Int23));
  SetVector(0x24, RomRoutine(Int24));
  SetVector(0x27, RomRoutine(Int27));
  SetVector(0x2E, RomRoutine(Int2E));

  // Kernel data: the list of lists with the first MCB just before it.
  uint32_t lol = FarPtr(kDosDataSeg, kListOfLists).Linear();
  // Clears 0070:0000 to 0070:007F, so the fields below must be written after it.
  std::memset(Mem(lol - 0x26), 0, 0x80);
  SetRawW(lol - 2, kFirstMcbSeg);
  *Mem(lol + 0x20) = 0;   // block devices
  *Mem(lol + 0x21) = 26;  // LASTDRIVE

  dos::InitMemory();
  uint16_t seg = 0, largest = 0;
  // The segments returned are not looked at: the fresh chain has to yield kRootPsp and then
  // kRootEnv, which the code below uses directly.
  DosAllocate(kRootPspParas, kRootPsp, seg, largest);
  DosAllocate(kRootEnvParas, kRootPsp, seg, largest);
  DosSetBlockName(kRootPsp, "COMMAND");
  std::memset(Mem(FarPtr(kRootEnv, 0)), 0, kRootEnvParas * 16u);

  // The file table has to be reset before StandardJft, since the job file table's entries are
  // indexes into it.
  dos::ResetFiles();
  dos::InitCurrentDirs();
  s.psp = kRootPsp;
  BuildPsp(kRootPsp, kRootPsp, kMemoryTopSeg, kRootEnv, "");
  dos::StandardJft(kRootPsp);
  // The default DTA shares its bytes with the command tail, so a find first overwrites the tail
  // unless the program sets another DTA.
  s.dta = FarPtr(kRootPsp, psp::kTail);
}

namespace {

struct Entry {
  dos::Handler fn = nullptr;
  bool needsFiles = false;
};
struct Group {
  std::array<Entry, 256> sub;
  dos::Handler fallback = nullptr;
};
std::array<Entry, 256> functions;
// Allocated only for an AH with sub-functions. Once a group exists, Int21 no longer consults the
// plain entry for that AH.
std::array<std::unique_ptr<Group>, 256> groups;

void Run(const Entry& e, Registers& r) {
  // A missing handler and a missing host file system look alike to the program: error 1, invalid
  // function. On success carry is left to the handler.
  if (!e.fn || (e.needsFiles && !dos::Files())) {
    Fail(r, 1);
    return;
  }
  e.fn(r);
}

// --- the small services ------------------------------------------------------------

void CharOut(Registers& r) {
  uint8_t c = r.dl;
  dos::WriteStdout(&c, 1);
  r.al = c;
}
void DirectConsole(Registers& r) {
  // DL = FFh asks for a key instead of printing; the answer is that none is waiting, shown by the
  // zero flag and AL = 0.
  if (r.dl != 0xFF) {
    CharOut(r);
  } else {
    r.al = 0;
    r.flags |= kFlagZero;
  }
}
void StringOut(Registers& r) {
  FarPtr p(r.ds, r.dx);
  std::string text;
  // Collects the text first so that it goes out as one write. The '$' is not printed, and the
  // limit ends the scan when there is none.
  for (uint32_t i = 0; i < 0xFFFF; ++i) {
    uint8_t c = *Mem(p + uint16_t(i));
    if (c == '$') break;
    text.push_back(char(c));
  }
  dos::WriteStdout(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  r.al = '$';
}
void DiskReset(Registers&) {}
void SelectDrive(Registers& r) {
  // An unknown drive is ignored without an error; a program finds out by asking for the current
  // drive afterwards. AL matches the LASTDRIVE value in the kernel data.
  if (r.dl < 26 && !S().config.drives[r.dl].empty()) S().drive = r.dl;
  r.al = 26;
}
void CurrentDrive(Registers& r) {
  r.al = S().drive;
}
void SetDta(Registers& r) {
  S().dta = FarPtr(r.ds, r.dx);
}
void GetDta(Registers& r) {
  r.es = S().dta.seg;
  r.bx = S().dta.ofs;
}
void SetVectorFn(Registers& r) {
  SetVector(r.al, FarPtr(r.ds, r.dx));
}
void GetVectorFn(Registers& r) {
  FarPtr v = GetVector(r.al);
  r.es = v.seg;
  r.bx = v.ofs;
}
void GetDate(Registers& r) {
  DateTime t = ClockNow();
  r.cx = t.year;
  r.dh = t.month;
  r.dl = t.day;
  r.al = t.weekday;
}
void SetDate(Registers& r) {
  // A bad date is reported through AL alone; carry and the extended error stay as they were, and
  // the clock is not touched.
  if (!ValidDate(r.cx, r.dh, r.dl)) {
    r.al = 0xFF;
    return;
  }
  SetClockDate(r.cx, r.dh, r.dl);
  r.al = 0;
}
void GetTime(Registers& r) {
  DateTime t = ClockNow();
  r.ch = t.hour;
  r.cl = t.minute;
  r.dh = t.second;
  r.dl = t.hundredths;
}
void SetTime(Registers& r) {
  if (r.ch > 23 || r.cl > 59 || r.dh > 59 || r.dl > 99) {
    r.al = 0xFF;
    return;
  }
  SetClockTime(r.ch, r.cl, r.dh, r.dl);
  r.al = 0;
}
void SetVerify(Registers& r) {
  S().verify = r.al != 0;
}
void GetVerify(Registers& r) {
  r.al = S().verify ? 1 : 0;
}
void Version(Registers& r) {
  // Major goes in the low byte: version 6.22 gives AX = 1606h. TrueVersion fills BX the same way.
  r.al = S().config.versionMajor;
  r.ah = S().config.versionMinor;
  r.bh = 0xFF;  // MS-DOS
  r.bl = 0;
  r.cx = 0;
}
void GetBreak(Registers& r) {
  r.dl = S().breakFlag ? 1 : 0;
}
void SetBreak(Registers& r) {
  S().breakFlag = r.dl != 0;
}
void BootDrive(Registers& r) {
  r.dl = 3;
}  // booted from C:
void TrueVersion(Registers& r) {
  r.bl = S().config.versionMajor;
  r.bh = S().config.versionMinor;
  r.dl = 0;
  r.dh = 0;
}
void BadBreakFunction(Registers& r) {
  // An unknown AL under 33h, such as 02h, gets AL = FFh rather than carry and error 1, so 59h does
  // not see it.
  r.al = 0xFF;
}
void ExtendedError(Registers& r) {
  r.ax = S().lastError;
  r.bh = S().errClass;
  r.bl = S().errAction;
  r.ch = S().errLocus;
}

void RegisterSmallFunctions() {
  dos::SetFunction(0x02, CharOut);
  dos::SetFunction(0x06, DirectConsole);
  dos::SetFunction(0x09, StringOut);
  dos::SetFunction(0x0D, DiskReset);
  dos::SetFunction(0x0E, SelectDrive);
  dos::SetFunction(0x19, CurrentDrive);
  dos::SetFunction(0x1A, SetDta);
  dos::SetFunction(0x2F, GetDta);
  dos::SetFunction(0x25, SetVectorFn);
  dos::SetFunction(0x35, GetVectorFn);
  dos::SetFunction(0x2A, GetDate);
  dos::SetFunction(0x2B, SetDate);
  dos::SetFunction(0x2C, GetTime);
  dos::SetFunction(0x2D, SetTime);
  dos::SetFunction(0x2E, SetVerify);
  dos::SetFunction(0x54, GetVerify);
  dos::SetFunction(0x30, Version);
  dos::SetSubFunction(0x33, 0x00, GetBreak);
  dos::SetSubFunction(0x33, 0x01, SetBreak);
  dos::SetSubFunction(0x33, 0x05, BootDrive);
  dos::SetSubFunction(0x33, 0x06, TrueVersion);
  dos::SetSubFallback(0x33, BadBreakFunction);
  dos::SetFunction(0x59, ExtendedError);
}

}  // namespace

namespace dos {

void SetFunction(uint8_t ah, Handler h, bool needsFiles) {
  functions[ah] = Entry{h, needsFiles};
}

void SetSubFunction(uint8_t ah, uint8_t al, Handler h, bool needsFiles) {
  // The group is made by whichever registration comes first, so sub-functions and the fallback can
  // be set in any order.
  if (!groups[ah]) groups[ah] = std::make_unique<Group>();
  groups[ah]->sub[al] = Entry{h, needsFiles};
}

void SetSubFallback(uint8_t ah, Handler h) {
  if (!groups[ah]) groups[ah] = std::make_unique<Group>();
  groups[ah]->fallback = h;
}

}  // namespace dos

void Int21(Registers& r) {
  if (!S().installed) {
    Fail(r, 1);
    return;
  }
  if (const Group* g = groups[r.ah].get()) {
    const Entry& e = g->sub[r.al];
    // The fallback steps in only where no handler is registered; a handler that lacks its host
    // files still fails with 1 in Run.
    if (!e.fn && g->fallback) {
      g->fallback(r);
      return;
    }
    Run(e, r);
    return;
  }
  Run(functions[r.ah], r);
}

}  // namespace pc
