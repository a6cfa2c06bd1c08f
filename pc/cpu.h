// The CPU as the kit sees it: the interrupt flag, the vector table, software
// interrupts with a register record, and routines with far addresses.
#pragma once
#include <cstdint>

#include "pc/machine.h"
#include "pc/memory.h"

namespace pc {

struct Registers {
  union {
    uint16_t ax = 0;
    struct {
      uint8_t al, ah;
    };
  };
  union {
    uint16_t bx = 0;
    struct {
      uint8_t bl, bh;
    };
  };
  union {
    uint16_t cx = 0;
    struct {
      uint8_t cl, ch;
    };
  };
  union {
    uint16_t dx = 0;
    struct {
      uint8_t dl, dh;
    };
  };
  uint16_t si = 0, di = 0, bp = 0, ds = 0, es = 0, flags = 0;
};

constexpr uint16_t kFlagCarry = 0x0001;
constexpr uint16_t kFlagZero = 0x0040;
constexpr uint16_t kFlagInterrupt = 0x0200;

// A routine that an interrupt vector can point at. Hardware interrupt handlers get a
// register record too and may ignore it.
using Routine = void (*)(Registers& r);

// The interrupt flag. No hardware interrupt is delivered while it is clear.
// Inline: a driver turns interrupts off and on again around every byte it queues.
inline bool InterruptsEnabled() {
  return serviceGate.interruptFlag;
}
// Clears the flag and returns what it was.
inline bool DisableInterrupts() {
  bool was = serviceGate.interruptFlag;
  serviceGate.interruptFlag = false;
  return was;
}
// Sets IF as IRET or STI would: a request that was waiting for it is taken at the next
// platform call.
inline void SetInterruptFlag(bool on) {
  serviceGate.interruptFlag = on;
  if (on && serviceGate.interruptRequest) LookNext();
}
inline void RestoreInterrupts(bool previous) {
  SetInterruptFlag(previous);
  if (previous) Service();
}
inline void EnableInterrupts() {
  RestoreInterrupts(true);
}

// Gives a routine a far address. The machine's own services live in the BIOS ROM
// segment; a program's handlers live in the program's code area, which the program
// loader places (SetProgramCodeSegment). The same routine always gets the same address.
FarPtr RomRoutine(Routine fn);
FarPtr ProgramRoutine(Routine fn);
void SetProgramCodeSegment(uint16_t seg);
uint16_t ProgramCodeSegment();
// Places a routine at a chosen far address, as code copied there would be: a
// program's resident code copied out of its image.
void PlaceRoutine(FarPtr at, Routine fn);
// The routine behind a far address, or nullptr.
Routine RoutineAt(FarPtr p);

FarPtr GetVector(uint8_t n);
void SetVector(uint8_t n, FarPtr p);

// INT n: calls the routine the vector points at. A vector pointing nowhere known acts
// as a bare IRET. Services the machine first, as any platform call does.
void Intr(uint8_t n, Registers& r);
// INT n with only AX set; returns AX afterwards.
uint16_t IntrAx(uint8_t n, uint16_t ax);

// Hardware interrupts reach the CPU through a controller (the 8259A pair). The
// machine asks it at every platform call while the interrupt flag is set.
class InterruptController {
 public:
  virtual ~InterruptController() = default;
  // True when an interrupt request is waiting to be acknowledged.
  virtual bool InterruptPending() = 0;
  // The INTA cycle: returns the vector of the highest-priority request and marks it
  // in service, or -1 when nothing is pending any more.
  virtual int AcknowledgeInterrupt() = 0;
  // True for a controller that tells the CPU of every change of its request with
  // SetInterruptRequest; any other is asked at every platform call.
  virtual bool ReportsRequests() const { return false; }
  // Both at once, as the CPU does when it sees INTR: the vector of the request taken
  // into service, or -1 when there is none.
  virtual int TakeInterrupt() { return InterruptPending() ? AcknowledgeInterrupt() : -1; }
};
void SetInterruptController(InterruptController* c);
InterruptController* GetInterruptController();
// The INTR pin as a reporting controller drives it.
namespace detail {
extern bool controllerReports;
}
inline void SetInterruptRequest(bool pending) {
  if (!detail::controllerReports) return;
  serviceGate.interruptRequest = pending;
  if (pending && serviceGate.interruptFlag) LookNext();
}

// Delivers pending hardware interrupts if the flag is set; called by Service().
void DeliverInterrupts();

// Clears the vector table and the routine registry (machine reset).
void ResetCpu();

}  // namespace pc
