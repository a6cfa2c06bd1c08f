#include "pc/fossil.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "pc/clock.h"
#include "pc/com_ports.h"
#include "pc/cpu.h"
#include "pc/fossil_abi.h"
#include "pc/io.h"
#include "pc/machine.h"
#include "pc/memory.h"
#include "pc/pic_regs.h"
#include "pc/uart_regs.h"
#include "pc/video.h"

namespace pc {

using namespace uart_regs;
using namespace fossil_abi;

namespace {

constexpr uint8_t kDriverRevision = 1;
// The driver's name, in its own piece of ROM.
constexpr uint16_t kIdSeg = 0xF000, kIdOfs = 0xE800;
constexpr char kIdText[] = "Velkan virtual PC FOSSIL";

constexpr uint8_t kXon = 0x11, kXoff = 0x13;
constexpr uint8_t kFlowBits = kFlowObeyXoff | kFlowRtsCts | kFlowSendXoff;
// What function 10h watches for on the line, and the keyboard functions count.
constexpr uint8_t kCtrlC = 0x03, kCtrlK = 0x0B;

// The input is held back above three quarters and let go again below half.
constexpr size_t kInputHighWater = kFossilInputSize * 3 / 4;
constexpr size_t kInputLowWater = kFossilInputSize / 2;

// The last output goes out at the program's end for at most this long.
constexpr int64_t kDrainMicros = 5000000;

// The services the machine's functions go through.
constexpr uint8_t kVideoBios = 0x10, kKeyboardBios = 0x16, kDos = 0x21;
constexpr uint8_t kKeyRead = 0x00, kKeyPeek = 0x01;
constexpr uint8_t kVideoSetCursor = 0x02, kVideoGetCursor = 0x03, kVideoTeletype = 0x0E;
constexpr uint8_t kDosCharOut = 0x02;

// Routines function 16h can hang on the tick at once.
constexpr size_t kTickRoutines = 8;
// Ticks a late pump makes up for; a longer gap is a stall, not a backlog to replay.
constexpr int32_t kTickCatchUp = 18;

template <size_t N>
struct ByteRing {
  uint8_t bytes[N];
  size_t head = 0, count = 0;
  bool Empty() const { return count == 0; }
  bool Full() const { return count == N; }
  size_t Free() const { return N - count; }
  void Push(uint8_t b) {
    bytes[(head + count) % N] = b;
    ++count;
  }
  uint8_t Front() const { return bytes[head]; }
  uint8_t Pop() {
    uint8_t b = bytes[head];
    head = (head + 1) % N;
    --count;
    return b;
  }
  void Clear() { head = count = 0; }
};

}  // namespace

class FossilPort {
 public:
  ComPortEntry* com = nullptr;
  bool active = false;

  // The chip as it was at function 04h.
  uint8_t savedIer = 0, savedMcr = 0, savedLcr = 0, savedDll = 0, savedDlm = 0;
  bool savedFifo = false;
  FarPtr savedVector;
  bool savedMasked = false;
  uint8_t vector = 0;

  ByteRing<kFossilInputSize> in;
  ByteRing<kFossilOutputSize> out;
  uint8_t flow = 0;
  bool xoffSent = false;
  bool heldByXoff = false;
  bool rtsHeld = false;
  int flowChar = -1;  // an XON or XOFF that goes ahead of the output
  uint8_t mcr = 0;
  uint8_t ier = 0;
  uint8_t lineErrors = 0;
  bool fifo = false;
  bool sending = false;         // the transmitter's interrupt is on
  bool checkBreakKeys = false;  // function 10h: ^C and ^K are watched for
  bool breakKeySeen = false;
  bool transmitterStopped = false;
  bool watchdog = false;  // function 14h: a lost carrier restarts the machine
  bool carrierLost = false;

  uint8_t In(uint16_t reg) const { return PortIn(uint16_t(com->base + reg)); }
  void Out(uint16_t reg, uint8_t v) const { PortOut(uint16_t(com->base + reg), v); }
};

namespace {

FossilPort ports[kComPortCount];

RebootHandler rebootHandler = nullptr;
// Function 04h with BX = 4F50h: the program's ^C count.
FarPtr breakFlag;
bool breakFlagSet = false;

void Reboot(bool cold) {
  if (rebootHandler) rebootHandler(cold);
}

bool Carrier(const FossilPort& p) {
  return p.In(kMsr) & kMsrDcd;
}

// Reading the LSR clears its error bits; the driver keeps them for its status.
uint8_t ReadLsr(FossilPort& p) {
  uint8_t lsr = p.In(kLsr);
  p.lineErrors |= uint8_t(lsr & kLsrErrors);
  return lsr;
}

uint16_t Status(FossilPort& p) {
  uint8_t ah = 0;
  if (!p.in.Empty()) ah |= kStInputReady;
  if (p.lineErrors & kLsrOverrun) ah |= kStOverrun;
  p.lineErrors = 0;
  if (!p.out.Full()) ah |= kStOutputRoom;
  if (p.out.Empty() && p.flowChar < 0 && (ReadLsr(p) & kLsrTemt)) ah |= kStOutputEmpty;
  uint8_t al = uint8_t((p.In(kMsr) & 0xF0) | kStModemAlwaysSet);
  return uint16_t(ah << 8 | al);
}

bool OutputHeld(FossilPort& p) {
  if (p.transmitterStopped) return true;
  if ((p.flow & kFlowObeyXoff) && p.heldByXoff) return true;
  return (p.flow & kFlowRtsCts) && !(p.In(kMsr) & kMsrCts);
}

// The transmitter's interrupt does the sending; turning it on with the holding
// register empty raises it at once.
void Kick(FossilPort& p) {
  if (p.sending || (p.out.Empty() && p.flowChar < 0)) return;
  p.sending = true;
  p.ier |= kIerThre;
  p.Out(kIer, p.ier);
}

void FillTransmitter(FossilPort& p) {
  if (!(ReadLsr(p) & kLsrThre)) return;
  int room = p.fifo ? kFifoSize : 1;
  int n = 0;
  if (p.flowChar >= 0) {
    p.Out(kThr, uint8_t(p.flowChar));
    p.flowChar = -1;
    ++n;
  }
  while (n < room && !p.out.Empty() && !OutputHeld(p)) {
    p.Out(kThr, p.out.Pop());
    ++n;
  }
  if (n == 0) {
    p.sending = false;
    p.ier &= uint8_t(~kIerThre);
    p.Out(kIer, p.ier);
  }
}

void SendFlowChar(FossilPort& p, uint8_t c) {
  p.flowChar = c;
  Kick(p);
}

void SetRts(FossilPort& p, bool on) {
  p.mcr = uint8_t(on ? p.mcr | kMcrRts : p.mcr & ~kMcrRts);
  p.Out(kMcr, p.mcr);
}

void Incoming(FossilPort& p, uint8_t c) {
  // The byte stays input too: the program that asked may still want to read it.
  if (p.checkBreakKeys && (c == kCtrlC || c == kCtrlK)) p.breakKeySeen = true;
  if (p.flow & kFlowObeyXoff) {
    if (c == kXoff) {
      p.heldByXoff = true;
      return;
    }
    if (c == kXon) {
      p.heldByXoff = false;
      Kick(p);
      return;
    }
  }
  if (p.in.Full()) {
    p.lineErrors |= kLsrOverrun;
    return;
  }
  p.in.Push(c);
  if (p.in.count < kInputHighWater) return;
  if ((p.flow & kFlowSendXoff) && !p.xoffSent) {
    p.xoffSent = true;
    SendFlowChar(p, kXoff);
  }
  if ((p.flow & kFlowRtsCts) && !p.rtsHeld) {
    p.rtsHeld = true;
    SetRts(p, false);
  }
}

// After the program took input: the peer may go on once there is room again.
void Taken(FossilPort& p) {
  if (p.in.count > kInputLowWater) return;
  if (p.xoffSent) {
    p.xoffSent = false;
    SendFlowChar(p, kXon);
  }
  if (p.rtsHeld) {
    p.rtsHeld = false;
    SetRts(p, true);
  }
}

void ServicePort(FossilPort& p) {
  for (int guard = 0; guard < 64; ++guard) {
    uint8_t iir = p.In(kIir);
    if (iir & kIirNonePending) break;
    switch (iir & kIirIdMask) {
      case kIirLineStatus:
        ReadLsr(p);
        break;
      case kIirRxData:
      case kIirRxTimeout:
        while (ReadLsr(p) & kLsrDataReady) Incoming(p, p.In(kRbr));
        break;
      case kIirThre:
        FillTransmitter(p);
        break;
      default: {
        // Modem status: CTS back lets the output go on.
        uint8_t msr = p.In(kMsr);
        if (msr & kMsrCts) Kick(p);
        if (p.watchdog && !(msr & kMsrDcd)) p.carrierLost = true;
        break;
      }
    }
  }
}

template <int Irq>
void IrqEntry(Registers&) {
  for (FossilPort& p : ports)
    if (p.active && p.com->irq == Irq) ServicePort(p);
  if (Irq >= 8) PortOut(pic_regs::kSlaveCommand, pic_regs::kNonSpecificEoi);
  PortOut(pic_regs::kMasterCommand, pic_regs::kNonSpecificEoi);
  // The controller sees edges: a condition that arose meanwhile must raise the line
  // once more.
  bool watchdogFired = false;
  for (FossilPort& p : ports)
    if (p.active && p.com->irq == Irq) {
      p.Out(kIer, 0);
      p.Out(kIer, p.ier);
      watchdogFired |= std::exchange(p.carrierLost, false);
    }
  // Only after the end of interrupt: whatever runs next may need this IRQ.
  if (watchdogFired) Reboot(false);
}

template <int... I>
constexpr Routine EntryOf(int irq, std::integer_sequence<int, I...>) {
  Routine table[] = {IrqEntry<I>...};
  return table[irq];
}

Routine IrqRoutine(uint8_t irq) {
  return EntryOf(irq & 15, std::make_integer_sequence<int, 16>{});
}

void DrainPending(FossilPort& p) {
  p.In(kLsr);
  p.In(kMsr);
  p.In(kRbr);
  p.In(kIir);
}

uint8_t CodeOfSpeed(const FossilPort& p) {
  uint8_t lcr = p.In(kLcr);
  p.Out(kLcr, uint8_t(lcr | kLcrDlab));
  uint16_t divisor = uint16_t(p.In(kDll) | p.In(kDlm) << 8);
  p.Out(kLcr, lcr);
  uint32_t baud = divisor ? kDivisorClock / divisor : kDivisorClock;
  for (uint8_t c = 0; c < 8; ++c)
    if (uint32_t(kBaudOfCode[c]) == baud) return c;
  // Faster than a code can say: the fastest there is.
  return baud > 38400 ? 1 : 7;
}

bool TakeOver(FossilPort& p, int number) {
  ComPortEntry* com = FindComPort(number);
  if (!com) return false;
  p.com = com;
  uint8_t lcr = p.In(kLcr);
  p.savedLcr = lcr;
  p.Out(kLcr, uint8_t(lcr | kLcrDlab));
  p.savedDll = p.In(kDll);
  p.savedDlm = p.In(kDlm);
  p.Out(kLcr, uint8_t(lcr & ~kLcrDlab));
  p.savedIer = p.In(kIer);
  p.savedMcr = p.In(kMcr);
  p.savedFifo = (p.In(kIir) & kIirFifoMask) == kIirFifoMask;
  p.Out(kIer, 0);
  // Only a FIFO that says it can be trusted (16550A) is used.
  p.Out(kFcr, kFcrEnable | kFcrClearRx | kFcrClearTx | kFcrTrigger8);
  p.fifo = (p.In(kIir) & kIirFifoMask) == kIirFifoMask;
  if (!p.fifo) p.Out(kFcr, 0);

  uint8_t irq = com->irq;
  p.vector = pic_regs::VectorOf(irq);
  p.savedVector = GetVector(p.vector);
  SetVector(p.vector, RomRoutine(IrqRoutine(irq)));
  uint8_t mask = PortIn(pic_regs::MaskPortOf(irq));
  p.savedMasked = mask & pic_regs::MaskBitOf(irq);
  PortOut(pic_regs::MaskPortOf(irq), uint8_t(mask & ~pic_regs::MaskBitOf(irq)));
  if (irq >= 8)
    PortOut(pic_regs::kMasterMask, uint8_t(PortIn(pic_regs::kMasterMask) & ~pic_regs::kCascadeBit));

  p.in.Clear();
  p.out.Clear();
  p.flow = 0;
  p.xoffSent = p.heldByXoff = p.rtsHeld = false;
  p.flowChar = -1;
  p.lineErrors = 0;
  p.sending = false;
  p.checkBreakKeys = p.breakKeySeen = p.transmitterStopped = false;
  p.watchdog = p.carrierLost = false;
  DrainPending(p);
  p.mcr = uint8_t((p.savedMcr & ~kMcrLoop) | kMcrDtr | kMcrRts | kMcrOut2);
  p.Out(kMcr, p.mcr);
  p.ier = kIerRxData | kIerLineStatus | kIerModemStatus;
  p.Out(kIer, p.ier);
  p.active = true;
  com->fossil = &p;
  return true;
}

// Waits with interrupts on, as the driver's loop does, until done() or the carrier
// is gone; false when it ended for the carrier (or the time limit, when given).
template <class Done>
bool WaitFor(FossilPort& p, Done done, int64_t maxMicros = -1) {
  int64_t until = maxMicros < 0 ? -1 : ReadServiceMicros() + maxMicros;
  while (!done()) {
    if (!Carrier(p)) return false;
    if (until >= 0 && ReadServiceMicros() >= until) return false;
    EnableInterrupts();
    Idle();
    DisableInterrupts();
  }
  return true;
}

void Release(FossilPort& p) {
  if (!p.active) return;
  bool was = DisableInterrupts();
  WaitFor(
      p, [&] { return p.out.Empty() && p.flowChar < 0 && (ReadLsr(p) & kLsrTemt); }, kDrainMicros);
  p.Out(kIer, 0);
  DrainPending(p);
  p.Out(kLcr, kLcrDlab);
  p.Out(kDll, p.savedDll);
  p.Out(kDlm, p.savedDlm);
  p.Out(kLcr, p.savedLcr);
  if (p.fifo != p.savedFifo) p.Out(kFcr, p.savedFifo ? kFcrEnable | kFcrTrigger8 : 0);
  // DTR stays as the program last set it; the rest goes back.
  p.Out(kMcr, uint8_t((p.savedMcr & ~kMcrDtr) | (p.mcr & kMcrDtr)));
  DrainPending(p);
  p.Out(kIer, p.savedIer);
  SetVector(p.vector, p.savedVector);
  uint8_t irq = p.com->irq;
  if (p.savedMasked)
    PortOut(pic_regs::MaskPortOf(irq),
            uint8_t(PortIn(pic_regs::MaskPortOf(irq)) | pic_regs::MaskBitOf(irq)));
  p.active = false;
  p.com->fossil = nullptr;
  RestoreInterrupts(was);
}

void SetLine(FossilPort& p, uint8_t al) {
  uint32_t baud = uint32_t(kBaudOfCode[al >> kLineBaudShift]);
  uint8_t lcr = uint8_t((al & kLineWordLengthMask) | ((al & kLineTwoStopBits) ? kLcrTwoStop : 0));
  switch ((al >> kLineParityShift) & kLineParityMask) {
    case kParityOdd:
      lcr |= kLcrParityEnable;
      break;
    case kParityEven:
      lcr |= kLcrParityEnable | kLcrEvenParity;
      break;
    default:
      break;  // 0 and 2: none
  }
  uint16_t divisor = uint16_t(kDivisorClock / baud);
  p.Out(kLcr, kLcrDlab);
  p.Out(kDll, uint8_t(divisor));
  p.Out(kDlm, uint8_t(divisor >> 8));
  p.Out(kLcr, lcr);
}

void SetFlow(FossilPort& p, uint8_t al) {
  p.flow = uint8_t(al & kFlowBits);
  if (!(p.flow & kFlowObeyXoff)) p.heldByXoff = false;
  if (!(p.flow & kFlowRtsCts) && p.rtsHeld) {
    p.rtsHeld = false;
    SetRts(p, true);
  }
  if (!(p.flow & kFlowSendXoff) && p.xoffSent) {
    p.xoffSent = false;
    SendFlowChar(p, kXon);
  }
  Kick(p);
}

void DriverInfo(FossilPort& p, Registers& r) {
  uint8_t info[kInfoSize] = {};
  auto word = [&](int at, size_t v) {
    info[at] = uint8_t(v);
    info[at + 1] = uint8_t(v >> 8);
  };
  word(kInfoStructSize, kInfoSize);
  info[kInfoRevision] = kRevision;
  info[kInfoDriverRevision] = kDriverRevision;
  word(kInfoIdent, kIdOfs);
  word(kInfoIdent + 2, kIdSeg);
  word(kInfoInputSize, kFossilInputSize);
  word(kInfoInputFree, p.in.Free());
  word(kInfoOutputSize, kFossilOutputSize);
  word(kInfoOutputFree, p.out.Free());
  info[kInfoScreenWidth] = 80;
  info[kInfoScreenHeight] = uint8_t(VideoRows());
  info[kInfoLine] = uint8_t(CodeOfSpeed(p) << kLineBaudShift | (p.In(kLcr) & 0x1F));
  size_t n = std::min<size_t>(r.cx, kInfoSize);
  for (size_t i = 0; i < n; ++i) *Mem(FarPtr(r.es, uint16_t(r.di + i))) = info[i];
  r.ax = uint16_t(n);
}

// ---- The port's functions ----

void FnSetLine(FossilPort& p, Registers& r) {
  SetLine(p, r.al);
  r.ax = Status(p);
}

void FnTransmitWait(FossilPort& p, Registers& r) {
  if (!WaitFor(p, [&] { return !p.out.Full(); })) {
    r.ax = uint16_t(Status(p) | kStTimeout << 8);
    return;
  }
  p.out.Push(r.al);
  Kick(p);
  r.ax = Status(p);
}

void FnReceiveWait(FossilPort& p, Registers& r) {
  if (!WaitFor(p, [&] { return !p.in.Empty(); })) {
    r.ax = 0xFFFF;  // nothing came before the carrier went
    return;
  }
  r.al = p.in.Pop();
  r.ah = 0;
  Taken(p);
}

void FnStatus(FossilPort& p, Registers& r) {
  r.ax = Status(p);
}

void FnRelease(FossilPort& p, Registers&) {
  Release(p);
}

void FnDtr(FossilPort& p, Registers& r) {
  p.mcr = uint8_t(r.al == 1 ? p.mcr | kMcrDtr : p.mcr & ~kMcrDtr);
  p.Out(kMcr, p.mcr);
}

void FnFlushOutput(FossilPort& p, Registers&) {
  WaitFor(p, [&] { return p.out.Empty() && p.flowChar < 0; });
}

void FnPurgeOutput(FossilPort& p, Registers&) {
  p.out.Clear();
}

void FnPurgeInput(FossilPort& p, Registers&) {
  // What the chip holds received is input not yet read too; left there, it would reach
  // the buffer just after the purge.
  if (p.fifo) p.Out(kFcr, kFcrEnable | kFcrClearRx | kFcrTrigger8);
  for (int i = 0; i < 16 && (p.In(kLsr) & kLsrDataReady); ++i) p.In(kRbr);
  p.in.Clear();
  Taken(p);
}

void FnTransmitNoWait(FossilPort& p, Registers& r) {
  if (p.out.Full()) {
    r.ax = 0;
    return;
  }
  p.out.Push(r.al);
  Kick(p);
  r.ax = 1;
}

void FnPeek(FossilPort& p, Registers& r) {
  r.ax = p.in.Empty() ? kNothingWaiting : p.in.Front();
}

void FnFlowControl(FossilPort& p, Registers& r) {
  SetFlow(p, r.al);
}

void FnBreakCheck(FossilPort& p, Registers& r) {
  p.checkBreakKeys = r.al & kCheckBreakKeys;
  p.transmitterStopped = r.al & kStopTransmitter;
  r.ax = std::exchange(p.breakKeySeen, false) ? 1 : 0;
  Kick(p);
}

void FnWatchdog(FossilPort& p, Registers& r) {
  p.watchdog = r.al == 1;
  if (p.watchdog && !Carrier(p)) Reboot(false);
}

// The blocks move what there is, without waiting: AX says how much.
void FnReadBlock(FossilPort& p, Registers& r) {
  uint16_t n = uint16_t(std::min<size_t>(r.cx, p.in.count));
  for (uint16_t i = 0; i < n; ++i) *Mem(FarPtr(r.es, uint16_t(r.di + i))) = p.in.Pop();
  r.ax = n;
  if (n) Taken(p);
}

void FnWriteBlock(FossilPort& p, Registers& r) {
  uint16_t n = uint16_t(std::min<size_t>(r.cx, p.out.Free()));
  for (uint16_t i = 0; i < n; ++i) p.out.Push(*Mem(FarPtr(r.es, uint16_t(r.di + i))));
  r.ax = n;
  Kick(p);
}

void FnBreak(FossilPort& p, Registers& r) {
  uint8_t lcr = p.In(kLcr);
  p.Out(kLcr, uint8_t(r.al == 1 ? lcr | kLcrBreak : lcr & ~kLcrBreak));
}

void FnDriverInfo(FossilPort& p, Registers& r) {
  DriverInfo(p, r);
}

using PortFunction = void (*)(FossilPort& p, Registers& r);
// 04h is served before the table; a gap is a function that is not the port's.
constexpr PortFunction kPortFunctions[kHighestFunction + 1] = {
    FnSetLine,   FnTransmitWait, FnReceiveWait, FnStatus,      nullptr,      FnRelease,
    FnDtr,       nullptr,        FnFlushOutput, FnPurgeOutput, FnPurgeInput, FnTransmitNoWait,
    FnPeek,      nullptr,        nullptr,       FnFlowControl, FnBreakCheck, nullptr,
    nullptr,     nullptr,        FnWatchdog,    nullptr,       nullptr,      nullptr,
    FnReadBlock, FnWriteBlock,   FnBreak,       FnDriverInfo,
};

// ---- The machine's functions, whatever DX holds ----

class TickChain : public HostPump {
 public:
  FarPtr routines[kTickRoutines];
  size_t count = 0;
  bool pumped = false;
  int32_t lastTick = 0;

  void Pump() override {
    int32_t now = TicksSinceMidnight();
    // As the timer's interrupt would be, held while the program has interrupts off.
    if (now == lastTick || !InterruptsEnabled()) return;
    int32_t ticks = now > lastTick ? std::min(now - lastTick, kTickCatchUp) : 1;
    lastTick = now;
    DisableInterrupts();
    try {
      for (int32_t t = 0; t < ticks; ++t)
        for (size_t i = 0; i < count; ++i) {
          Registers r;
          if (Routine fn = RoutineAt(routines[i])) fn(r);
        }
    } catch (...) {
      // A routine that ends the program: what runs after it needs interrupts.
      SetInterruptFlag(true);
      throw;
    }
    SetInterruptFlag(true);
  }
  int64_t MicrosToNextEvent() override { return MicrosToNextTick(); }

  bool Add(FarPtr f) {
    if (count == kTickRoutines) return false;
    routines[count++] = f;
    Watch();
    return true;
  }
  bool Remove(FarPtr f) {
    FarPtr* end = routines + count;
    FarPtr* at = std::find(routines, end, f);
    if (at == end) return false;
    std::copy(at + 1, end, at);
    --count;
    Watch();
    return true;
  }
  void Clear() {
    count = 0;
    Watch();
  }

 private:
  // Pumped only while something hangs on the tick: an idle machine without it need
  // not wake at every tick.
  void Watch() {
    if (count && !pumped) {
      lastTick = TicksSinceMidnight();
      AddPump(this);
    } else if (!count && pumped) {
      RemovePump(this);
    }
    pumped = count != 0;
  }
};
TickChain tickChain;

uint16_t KeyboardCall(uint8_t ah, uint16_t* flags = nullptr) {
  Registers k;
  k.ah = ah;
  Intr(kKeyboardBios, k);
  if (flags) *flags = k.flags;
  return k.ax;
}

void KeyboardRead(Registers& r) {
  r.ax = KeyboardCall(kKeyRead);
  if (r.al == kCtrlC && breakFlagSet) ++*Mem(breakFlag);
}

void KeyboardPeek(Registers& r) {
  uint16_t flags = 0;
  uint16_t key = KeyboardCall(kKeyPeek, &flags);
  r.ax = (flags & kFlagZero) ? kNothingWaiting : key;
}

void VideoCall(uint8_t ah, Registers& r) {
  Registers v;
  v.ah = ah;
  v.al = r.al;
  v.bh = 0;  // page 0
  v.dx = r.dx;
  Intr(kVideoBios, v);
  if (ah == kVideoGetCursor) r.dx = v.dx;
}

bool MachineFunction(Registers& r) {
  switch (r.ah) {
    case kFnTimerInfo:
      r.al = kTimerInterrupt;
      r.ah = kTicksPerSecond;
      r.dx = kMillisPerTick;
      return true;
    case kFnKeyboardPeek:
      KeyboardPeek(r);
      return true;
    case kFnKeyboardRead:
      KeyboardRead(r);
      return true;
    case kFnSetCursor:
      VideoCall(kVideoSetCursor, r);
      return true;
    case kFnGetCursor:
      VideoCall(kVideoGetCursor, r);
      return true;
    case kFnAnsiWrite: {
      Registers d;
      d.ah = kDosCharOut;
      d.dl = r.al;
      Intr(kDos, d);
      return true;
    }
    case kFnBiosWrite:
      VideoCall(kVideoTeletype, r);
      return true;
    case kFnTickChain: {
      FarPtr f(r.es, r.dx);
      bool done = r.al == kTickAdd ? tickChain.Add(f) : r.al == kTickRemove && tickChain.Remove(f);
      r.ax = done ? kTickDone : kTickRefused;
      return true;
    }
    case kFnReboot:
      Reboot(r.al == kColdBoot);
      return true;
    default:
      return false;
  }
}

void Int14(Registers& r) {
  if (MachineFunction(r)) return;
  // 04h for no port at all: a program that wants only the machine's functions (keys,
  // screen, tick chain) asks whether the driver is there.
  bool noPort = r.ah == kFnInitialise && r.dx == kNoPort;
  if (r.dx >= kComPortCount && !noPort) return;
  if (r.ah == kFnInitialise) {
    if (!noPort && !ports[r.dx].active && !TakeOver(ports[r.dx], r.dx + 1)) return;
    if (r.bx == kBreakFlagRequest) {
      breakFlag = FarPtr(r.es, r.cx);
      breakFlagSet = true;
    }
    r.ax = kSignature;
    r.bl = kHighestFunction;
    r.bh = kRevision;
    return;
  }
  FossilPort& p = ports[r.dx];
  // Until the program initialises the port the driver leaves it alone.
  if (!p.active || r.ah > kHighestFunction || !kPortFunctions[r.ah]) return;
  kPortFunctions[r.ah](p, r);
}

}  // namespace

void InstallFossil() {
  for (FossilPort& p : ports) p = FossilPort{};
  tickChain.Clear();
  breakFlagSet = false;
  std::memcpy(Mem(FarPtr(kIdSeg, kIdOfs)), kIdText, sizeof kIdText);
  SetVector(kInterrupt, RomRoutine(Int14));
}

void ReleaseFossilPorts() {
  for (FossilPort& p : ports) Release(p);
  // The routines and the flag live in the program's memory, which is going.
  tickChain.Clear();
  breakFlagSet = false;
}

void SetFossilRebootHandler(RebootHandler h) {
  rebootHandler = h;
}

}  // namespace pc
