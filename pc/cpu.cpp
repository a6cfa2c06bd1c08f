#include "pc/cpu.h"

#include <unordered_map>
#include <vector>

#include "pc/machine.h"

namespace pc {

bool detail::controllerReports = false;

namespace {

bool& interruptFlag = serviceGate.interruptFlag;
InterruptController* controller = nullptr;

bool delivering = false;

constexpr uint16_t kRomSegment = 0xF000;
// ROM routines start above the BIOS data tables kept at the top of the segment.
constexpr uint16_t kRomFirstOffset = 0x1000;

struct CodeArea {
  uint16_t seg = 0;
  uint16_t nextOfs = 0x0100;
  std::unordered_map<Routine, uint16_t> offsetOf;
};

CodeArea rom{kRomSegment, kRomFirstOffset, {}};
CodeArea program{0x0800, 0x0100, {}};
std::unordered_map<uint32_t, Routine> routineAt;

// Every software and hardware interrupt looks its handler up; a small cache of found
// routines saves the hash lookup. Placing a routine drops the entry for its address,
// as a new code segment may reuse one.
struct CachedRoutine {
  uint32_t linear = 0;
  Routine fn = nullptr;
};
constexpr uint32_t kRoutineCacheSize = 64;
CachedRoutine routineCache[kRoutineCacheSize];
uint32_t CacheSlot(uint32_t linear) {
  return (linear >> 4 ^ linear) % kRoutineCacheSize;
}

// Dispatch through a vector looks up the routine once: the entry holds the vector's four
// bytes as they were then, so any write to the vector table, however it was made, shows
// as a mismatch and the next dispatch looks again.
struct VectorEntry {
  uint32_t vector = 0;
  Routine fn = nullptr;
};
VectorEntry vectorCache[256];

void ForgetVectors() {
  for (VectorEntry& e : vectorCache) e = VectorEntry{};
}

Routine VectorRoutine(uint8_t n) {
  uint32_t v = RawL(uint32_t(n) * 4);
  VectorEntry& e = vectorCache[n];
  if (e.fn && e.vector == v) return e.fn;
  Routine fn = RoutineAt(FarPtr::FromDword(v));
  e.vector = v;
  e.fn = fn;
  return fn;
}

FarPtr Place(CodeArea& area, Routine fn) {
  auto it = area.offsetOf.find(fn);
  if (it != area.offsetOf.end()) return FarPtr(area.seg, it->second);
  // Each routine takes 16 bytes of "code", as a short stub would.
  uint16_t ofs = area.nextOfs;
  area.nextOfs = uint16_t(area.nextOfs + 16);
  area.offsetOf[fn] = ofs;
  FarPtr p(area.seg, ofs);
  routineAt[p.Linear()] = fn;
  routineCache[CacheSlot(p.Linear())] = CachedRoutine{};
  // An address that meant another routine before (a new code segment) may be cached.
  ForgetVectors();
  return p;
}

}  // namespace

FarPtr RomRoutine(Routine fn) {
  return Place(rom, fn);
}
FarPtr ProgramRoutine(Routine fn) {
  return Place(program, fn);
}

void SetProgramCodeSegment(uint16_t seg) {
  // Routines already placed keep their addresses; only new ones go to the new area.
  program.seg = seg;
  program.nextOfs = 0x0100;
  program.offsetOf.clear();
}
uint16_t ProgramCodeSegment() {
  return program.seg;
}

void PlaceRoutine(FarPtr at, Routine fn) {
  routineAt[at.Linear()] = fn;
  routineCache[CacheSlot(at.Linear())] = CachedRoutine{};
}

Routine RoutineAt(FarPtr p) {
  uint32_t linear = p.Linear();
  CachedRoutine& c = routineCache[CacheSlot(linear)];
  if (c.fn && c.linear == linear) return c.fn;
  auto it = routineAt.find(linear);
  if (it == routineAt.end()) return nullptr;
  c.linear = linear;
  c.fn = it->second;
  return it->second;
}

FarPtr GetVector(uint8_t n) {
  return FarPtr::FromDword(RawL(uint32_t(n) * 4));
}
void SetVector(uint8_t n, FarPtr p) {
  SetRawL(uint32_t(n) * 4, p.AsDword());
}

void Intr(uint8_t n, Registers& r) {
  Service();
  Routine fn = VectorRoutine(n);
  if (!fn) return;
  // INT clears IF for the handler; IRET puts the caller's flag back.
  bool was = interruptFlag;
  interruptFlag = false;
  r.flags = uint16_t((r.flags & ~kFlagInterrupt) | (was ? kFlagInterrupt : 0));
  try {
    fn(r);
  } catch (...) {
    SetInterruptFlag(was);
    throw;
  }
  SetInterruptFlag(was);
}

uint16_t IntrAx(uint8_t n, uint16_t ax) {
  Registers r;
  r.ax = ax;
  Intr(n, r);
  return r.ax;
}

void SetInterruptController(InterruptController* c) {
  controller = c;
  detail::controllerReports = c && c->ReportsRequests();
  // A controller that does not report is asked every time, as if always requesting.
  // A reporting controller reports its state right after it is installed.
  serviceGate.interruptRequest = c != nullptr;
  LookNext();
}

InterruptController* GetInterruptController() {
  return controller;
}

void DeliverInterrupts() {
  if (!interruptFlag || !controller || delivering) return;
  delivering = true;
  // Bounded so that a device that keeps its line up cannot hang the machine.
  for (int i = 0; i < 64 && interruptFlag; ++i) {
    // A reporting controller has said whether it requests; no need to ask it again.
    if (detail::controllerReports && !serviceGate.interruptRequest) break;
    int vec = controller->TakeInterrupt();
    if (vec < 0) break;
    Routine fn = VectorRoutine(uint8_t(vec));
    ++machineCounters.interrupts;
    interruptFlag = false;
    Registers r;
    r.flags = kFlagInterrupt;
    try {
      if (fn) fn(r);
    } catch (...) {
      delivering = false;
      SetInterruptFlag(true);
      throw;
    }
    interruptFlag = true;
    NoteActivity();
  }
  delivering = false;
  // A request still standing (the bound was reached) is taken at the next call.
  if (interruptFlag && serviceGate.interruptRequest) LookNext();
}

void ResetCpu() {
  interruptFlag = true;
  controller = nullptr;
  detail::controllerReports = false;
  serviceGate.interruptRequest = false;
  rom = CodeArea{kRomSegment, kRomFirstOffset, {}};
  program = CodeArea{0x0800, 0x0100, {}};
  routineAt.clear();
  for (CachedRoutine& c : routineCache) c = CachedRoutine{};
  ForgetVectors();
  for (uint32_t i = 0; i < 0x400; ++i) *Mem(i) = 0;
}

}  // namespace pc
