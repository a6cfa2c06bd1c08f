// DOS's process services: EXEC of a host program or a simulated child, terminate and
// stay resident, the return code of a child, the current PSP, FCB name parsing and
// the list of lists.
#include <cctype>
#include <cstring>
#include <map>

#include "pc/com_ports.h"
#include "pc/dos_internal.h"
#include "pc/host_process.h"
#include "pc/io.h"
#include "pc/machine.h"
#include "pc/uart_regs.h"

namespace pc {

namespace {
HostProcesses* processes = nullptr;
ConsoleAside aside = nullptr;
std::vector<HostEnvironmentEntry> hostEnvironment;
}  // namespace

void SetHostProcesses(HostProcesses* p) {
  processes = p;
}
void FitEnvironmentBlock(std::vector<HostEnvironmentEntry>& entries, size_t reserve) {
  constexpr size_t kBlock = 0x8000;
  size_t used = 1 + reserve;  // the closing empty string
  for (HostEnvironmentEntry& e : entries) {
    e.inBlock = used + e.dos.size() + 1 <= kBlock;
    if (e.inBlock) used += e.dos.size() + 1;
  }
}
void SetHostEnvironment(std::vector<HostEnvironmentEntry> entries) {
  hostEnvironment = std::move(entries);
}
HostProcesses* GetHostProcesses() {
  return processes;
}
void SetConsoleAside(ConsoleAside hook) {
  aside = hook;
}
ConsoleAside GetConsoleAside() {
  return aside;
}

}  // namespace pc

namespace pc::dos {

namespace {

constexpr uint16_t kPspParagraphs = 0x10;
// A host program has no DOS image; its load takes this much beyond the PSP.
constexpr uint16_t kHostChildParagraphs = 0x100;
constexpr uint32_t kMaxEnvironment = 0x8000;

// How a child ended, as 4Dh gives it in AH.
constexpr uint8_t kEndNormal = 0, kEndBreak = 1, kEndCritical = 2, kEndResident = 3;

struct Simulated {
  uint16_t needed;
  SimulatedChild run;
};
std::map<std::string, Simulated>& SimulatedChildren() {
  static std::map<std::string, Simulated> m;
  return m;
}

// Unwinds a simulated child's run to its EXEC.
struct ChildEnd {
  uint8_t code;
  uint8_t how;
};

std::vector<std::string> EnvironmentStrings(uint16_t seg, uint32_t& bytes) {
  std::vector<std::string> out;
  uint32_t base = uint32_t(seg) << 4, i = 0;
  bytes = 0;
  if (seg == 0) return out;
  while (i < kMaxEnvironment && *Mem(base + i) != 0) {
    std::string s;
    while (i < kMaxEnvironment && *Mem(base + i) != 0) s.push_back(char(*Mem(base + i++)));
    ++i;
    out.push_back(s);
  }
  bytes = i + 1;
  return out;
}

std::vector<std::string> Words(const std::string& tail) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : tail) {
    if (c == ' ' || c == '\t') {
      if (!cur.empty()) out.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  if (!cur.empty()) out.push_back(cur);
  return out;
}

bool LooksLikeDosPath(const std::string& s) {
  return s.size() >= 3 && std::isalpha(uint8_t(s[0])) && s[1] == ':' && IsSep(s[2]);
}

// A variable whose value is a DOS path, or a ";" list of them, reaches a host child as
// the host paths behind them (PATH joined with ":" as the host's shells want it).
std::string HostValue(const std::string& name, const std::string& value) {
  // The prompt is text for the command processor, whatever it looks like.
  if (Upper(name) == "PROMPT") return value;
  std::vector<std::string> elements;
  size_t start = 0;
  for (;;) {
    size_t semi = value.find(';', start);
    elements.push_back(value.substr(start, semi == std::string::npos ? semi : semi - start));
    if (semi == std::string::npos) break;
    start = semi + 1;
  }
  bool any = false;
  for (const std::string& e : elements)
    if (LooksLikeDosPath(e)) any = true;
  if (!any) return value;
  std::string out;
  const char* joiner = Upper(name) == "PATH" ? ":" : ";";
  for (const std::string& e : elements) {
    if (e.empty()) continue;
    std::string piece = e;
    DosPath p;
    std::string host;
    if (LooksLikeDosPath(e) && ParsePath(e, p) == 0 && HostPathOf(p, host) == 0) piece = host;
    if (!out.empty()) out += joiner;
    out += piece;
  }
  return out;
}

// The host's own entry behind a DOS entry the program did not change (it may have cut
// it to the 255 characters of its texts); null for one it set itself.
const HostEnvironmentEntry* HostsOwn(const std::string& entry, size_t eq) {
  constexpr size_t kCutAt = 255;
  for (const HostEnvironmentEntry& h : hostEnvironment) {
    if (!h.inBlock || h.dos.compare(0, eq + 1, entry, 0, eq + 1) != 0) continue;
    bool cut = entry.size() == kCutAt && h.dos.compare(0, kCutAt, entry) == 0;
    return h.dos == entry || cut ? &h : nullptr;
  }
  return nullptr;
}

// A host child has no DOS image; DOS fills its block with bytes of its own, so that a
// program that left anything there it still needed finds it gone.
void FillChildBlock(uint16_t psp, uint16_t memTop) {
  uint32_t from = (uint32_t(psp) + kPspParagraphs) << 4, to = uint32_t(memTop) << 4;
  for (uint32_t a = from; a < to; ++a) *Mem(a) = uint8_t(0xC5 ^ (a >> 4) ^ (a << 3));
}

// Signals that stop a program from outside, as Ctrl-Break does; any other is a fault.
bool BrokenOff(int signal) {
  constexpr int kHup = 1, kInt = 2, kKill = 9, kTerm = 15;
  return signal == kHup || signal == kInt || signal == kKill || signal == kTerm;
}

bool hangupWhileChildRuns = false;
void NoteHangupWhileChildRuns() {
  hangupWhileChildRuns = true;
}

// Every COM port's line read empty. A line that RTS holds back (a driver whose buffer
// filled) gives nothing until RTS is up: it is raised for the discard and put back.
void DiscardCallersInput() {
  for (int n = 1; n <= kComPortCount; ++n) {
    ComPortEntry* port = FindComPort(n);
    if (!port || !port->line) continue;
    uint8_t mcr = port->base ? PortIn(uint16_t(port->base + uart_regs::kMcr)) : 0;
    bool dtr = mcr & uart_regs::kMcrDtr, rts = mcr & uart_regs::kMcrRts;
    if (!rts) port->line->SetOutputs(dtr, true);
    port->line->DiscardInput();
    if (!rts) port->line->SetOutputs(dtr, false);
  }
}

void RunHostChild(const std::string& program, const SimulatedChildRun& run, uint8_t& code,
                  uint8_t& how, uint16_t& error) {
  HostProcesses* hp = GetHostProcesses();
  if (!hp) {
    error = 0x02;
    return;
  }
  ChildLaunch launch;
  launch.program = program;
  launch.arguments = Words(run.tail);
  for (const std::string& e : run.environment) {
    size_t eq = e.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    if (const HostEnvironmentEntry* own = HostsOwn(e, eq)) {
      launch.environment.push_back(own->host);
      continue;
    }
    launch.environment.push_back(e.substr(0, eq + 1) +
                                 HostValue(e.substr(0, eq), e.substr(eq + 1)));
  }
  for (const HostEnvironmentEntry& h : hostEnvironment) {
    if (h.inBlock) continue;
    size_t eq = h.host.find('=');
    bool named = false;
    for (const std::string& e : run.environment)
      named = named || (e.size() > eq && e.compare(0, eq + 1, h.host, 0, eq + 1) == 0);
    if (!named) launch.environment.push_back(h.host);
  }
  for (uint16_t h = 0; h < 3; ++h) launch.stdFds[h] = HostFdOf(h);
  DosPath here;
  here.drive = S().drive;
  here.parts = S().cwd[S().drive];
  HostPathOf(here, launch.folder);
  ConsoleAside stand = GetConsoleAside();
  launch.takesTerminal = stand != nullptr;
  if (stand) stand(true);
  int id = 0;
  error = hp->Start(launch, id);
  if (!error) {
    // The door's hang-up handler must not run while the door may be swapped out. A
    // hang-up from the BBS ends the child instead, and reaches the door once it is back.
    HangupHandler hangup = GetHangupHandler();
    hangupWhileChildRuns = false;
    SetHangupHandler(NoteHangupWhileChildRuns);
    bool was = InterruptsEnabled();
    EnableInterrupts();
    HostChildEnd end;
    bool hungUp = false;
    while (!hp->Ended(id, end)) {
      if (hangupWhileChildRuns && !hungUp) {
        hp->HangUp(id);
        hungUp = true;
      }
      Idle();
    }
    RestoreInterrupts(was);
    // What callers typed while the console was someone else's (the sysop's shell) is
    // thrown away, the backlog a host line holds with it: none of it was meant for the
    // door, and a line that overran meanwhile would have lost it too.
    if (launch.takesTerminal) DiscardCallersInput();
    SetHangupHandler(hangup);
    if (hangupWhileChildRuns) RaiseHangup();
    code = end.code;
    how = end.signal == 0 ? kEndNormal : BrokenOff(end.signal) ? kEndBreak : kEndCritical;
  }
  if (stand) stand(false);
}

void Exec(Registers& r) {
  State& s = S();
  if (r.al != 0x00) {
    Fail(r, 0x01);
    return;
  }
  std::string name = ReadAsciiz(FarPtr(r.ds, r.dx));
  uint32_t pb = FarPtr(r.es, r.bx).Linear();
  uint16_t envArg = RawW(pb);
  FarPtr tailAt = FarPtr::FromDword(RawL(pb + 2));
  FarPtr fcb1 = FarPtr::FromDword(RawL(pb + 6)), fcb2 = FarPtr::FromDword(RawL(pb + 10));

  DosPath p;
  if (uint16_t c = ParsePath(name, p)) {
    Fail(r, c == 0x03 ? 0x03 : 0x02);
    return;
  }
  if (p.parts.empty()) {
    Fail(r, 0x02);
    return;
  }
  std::string canonical = CanonicalText(p);
  auto sim = SimulatedChildren().find(canonical);
  bool simulated = sim != SimulatedChildren().end();
  std::string host;
  if (!simulated) {
    HostFileInfo info;
    uint16_t c = Files() ? HostPathOf(p, host) : 0x03;
    if (c) {
      Fail(r, c);
      return;
    }
    if (Files()->Info(host, info)) {
      Fail(r, 0x02);
      return;
    }
    if (info.isDir) {
      Fail(r, 0x05);
      return;
    }
  }

  // The environment: the one handed over, or the parent's, with the program's name
  // after it as DOS 3 and later give it.
  uint16_t parent = s.psp;
  uint16_t srcEnv = envArg ? envArg : RawW((uint32_t(parent) << 4) + psp::kEnvSeg);
  uint32_t envBytes = 0;
  std::vector<std::string> env = EnvironmentStrings(srcEnv, envBytes);
  std::vector<uint8_t> block;
  for (const std::string& e : env) {
    block.insert(block.end(), e.begin(), e.end());
    block.push_back(0);
  }
  if (env.empty()) block.push_back(0);
  block.push_back(0);
  block.push_back(1);
  block.push_back(0);
  block.insert(block.end(), canonical.begin(), canonical.end());
  block.push_back(0);
  uint16_t envSeg = 0, largest = 0, pspSeg = 0;
  if (uint16_t c = DosAllocate(uint16_t((block.size() + 15) / 16), parent, envSeg, largest)) {
    Fail(r, c);
    return;
  }
  // A program gets all of the largest free block.
  DosAllocate(0xFFFF, parent, pspSeg, largest);
  uint16_t needed =
      simulated ? sim->second.needed : uint16_t(kPspParagraphs + kHostChildParagraphs);
  if (largest < needed || largest < kPspParagraphs ||
      DosAllocate(largest, parent, pspSeg, largest)) {
    DosFree(envSeg);
    Fail(r, 0x08);
    return;
  }
  uint16_t memTop = uint16_t(pspSeg + (RawW((uint32_t(pspSeg - 1) << 4) + 3)));
  SetRawW((uint32_t(envSeg - 1) << 4) + 1, pspSeg);
  SetRawW((uint32_t(pspSeg - 1) << 4) + 1, pspSeg);
  std::memcpy(Mem(FarPtr(envSeg, 0)), block.data(), block.size());
  std::string base = p.parts.back().substr(0, p.parts.back().find('.'));
  DosSetBlockName(pspSeg, Upper(base));

  BuildPsp(pspSeg, parent, memTop, envSeg, "");
  uint8_t tailLength = std::min<uint8_t>(*Mem(tailAt), 126);
  std::string tail;
  for (uint8_t i = 0; i < tailLength; ++i) {
    uint8_t c = *Mem(tailAt + uint16_t(1 + i));
    if (c == 0x0D) break;
    tail.push_back(char(c));
  }
  uint32_t childBase = uint32_t(pspSeg) << 4;
  *Mem(childBase + psp::kTail) = uint8_t(tail.size());
  std::memcpy(Mem(childBase + psp::kTail + 1), tail.data(), tail.size());
  *Mem(childBase + psp::kTail + 1 + tail.size()) = 0x0D;
  if (!fcb1.IsNil()) std::memcpy(Mem(childBase + psp::kFcb1), Mem(fcb1), 16);
  if (!fcb2.IsNil()) std::memcpy(Mem(childBase + psp::kFcb2), Mem(fcb2), 16);

  FarPtr parentDta = s.dta;
  s.psp = pspSeg;
  s.dta = FarPtr(pspSeg, psp::kTail);
  SimulatedChildRun run;
  run.psp = pspSeg;
  run.envSeg = envSeg;
  run.tail = tail;
  run.environment = env;
  uint8_t code = 0, how = kEndNormal;
  uint16_t error = 0;
  if (simulated) {
    ++s.simulatedChildren;
    try {
      code = sim->second.run(run);
    } catch (const ChildEnd& e) {
      code = e.code;
      how = e.how;
    } catch (...) {
      --s.simulatedChildren;
      throw;
    }
    --s.simulatedChildren;
  } else {
    FillChildBlock(pspSeg, memTop);
    RunHostChild(host, run, code, how, error);
  }

  // The child's end, as DOS's terminate does it: its vectors and handles back, its
  // memory freed unless it stays resident.
  SetVector(0x22, FarPtr::FromDword(RawL(childBase + psp::kTerminate)));
  SetVector(0x23, FarPtr::FromDword(RawL(childBase + psp::kBreak)));
  SetVector(0x24, FarPtr::FromDword(RawL(childBase + psp::kCritical)));
  if (how != kEndResident) {
    CloseAllHandles(pspSeg);
    FreeBlocksOf(pspSeg);
  }
  s.psp = parent;
  s.dta = parentDta;
  if (error) {
    Fail(r, error);
    return;
  }
  s.childReturn = uint16_t((how << 8) | code);
  Ok(r);
}

void EndProcess(uint8_t code, uint8_t how) {
  if (S().simulatedChildren > 0) throw ChildEnd{code, how};
  Terminate(code);
}

void TerminateZero(Registers&) {
  EndProcess(0, kEndNormal);
}
void TerminateWithCode(Registers& r) {
  EndProcess(r.al, kEndNormal);
}

void StayResident(Registers& r) {
  uint16_t largest = 0;
  uint16_t keep = r.dx < kPspParagraphs ? kPspParagraphs : r.dx;
  DosResize(S().psp, keep, largest);
  EndProcess(r.al, kEndResident);
}

void ChildReturn(Registers& r) {
  r.ax = S().childReturn;
  S().childReturn = 0;  // DOS answers it once
  Ok(r);
}

void SetPsp(Registers& r) {
  S().psp = r.bx;
}
void GetPsp(Registers& r) {
  r.bx = S().psp;
}

void ListOfLists(Registers& r) {
  r.es = kDosDataSeg;
  r.bx = kListOfLists;
}

// 29h: a file name at DS:SI parsed into the FCB at ES:DI. AL bits: 0 skip leading
// separators, 1 keep the drive, 2 keep the name, 3 keep the extension when absent.
bool FcbSeparator(uint8_t c) {
  return std::strchr(":.;,=+ \t", c) != nullptr && c != 0;
}
bool FcbTerminator(uint8_t c) {
  return c <= ' ' || std::strchr("\"/\\[]|<>+=;,.:", c) != nullptr;
}

void ParseFcbName(Registers& r) {
  uint8_t opts = r.al;
  FarPtr src(r.ds, r.si);
  uint32_t fcb = FarPtr(r.es, r.di).Linear();
  auto at = [&](int i) { return *Mem(src + uint16_t(i)); };
  int i = 0;
  if (opts & 1) {
    while (at(i) == ' ' || at(i) == '\t') ++i;
    if (FcbSeparator(at(i)) && at(i) != ' ' && at(i) != '\t') ++i;
  }
  while (at(i) == ' ' || at(i) == '\t') ++i;
  uint8_t result = 0;
  if (!(opts & 2)) *Mem(fcb) = 0;
  if (std::isalpha(at(i)) && at(i + 1) == ':') {
    uint8_t d = uint8_t(std::toupper(at(i)) - 'A');
    if (d >= 26 || S().config.drives[d].empty()) result = 0xFF;
    *Mem(fcb) = uint8_t(d + 1);
    i += 2;
  }
  auto field = [&](uint32_t to, int width, bool keep) {
    bool given = false, wild = false;
    int n = 0;
    while (!FcbTerminator(at(i))) {
      given = true;
      uint8_t c = at(i++);
      if (c == '*') {
        wild = true;
        while (n < width) *Mem(to + n++) = '?';
        continue;
      }
      if (c == '?') wild = true;
      if (n < width) *Mem(to + n++) = uint8_t(std::toupper(c));
    }
    if (!given && keep) return false;
    while (n < width) *Mem(to + n++) = ' ';
    return wild;
  };
  bool wild = field(fcb + 1, 8, (opts & 4) != 0);
  if (at(i) == '.') {
    ++i;
    wild = field(fcb + 9, 3, false) || wild;
  } else if (!(opts & 8)) {
    for (int k = 0; k < 3; ++k) *Mem(fcb + 9 + k) = ' ';
  }
  if (result != 0xFF) result = wild ? 1 : 0;
  r.al = result;
  r.si = uint16_t(r.si + i);
}

}  // namespace

void RegisterProcessFunctions() {
  SetFunction(0x00, TerminateZero);
  SetFunction(0x4C, TerminateWithCode);
  SetFunction(0x31, StayResident);
  SetFunction(0x4B, Exec);
  SetFunction(0x4D, ChildReturn);
  SetFunction(0x50, SetPsp);
  SetFunction(0x51, GetPsp);
  SetFunction(0x62, GetPsp);
  SetFunction(0x52, ListOfLists);
  SetFunction(0x29, ParseFcbName);
}

}  // namespace pc::dos

namespace pc {

void AddSimulatedChild(const std::string& dosPath, uint16_t neededParagraphs, SimulatedChild run) {
  std::string canonical = dosPath;
  if (dos::S().installed) DosFullPath(dosPath, canonical);
  dos::SimulatedChildren()[canonical] = dos::Simulated{neededParagraphs, std::move(run)};
}

void ClearSimulatedChildren() {
  dos::SimulatedChildren().clear();
}

}  // namespace pc
