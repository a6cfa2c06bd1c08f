#include "pc/fossil.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "pc/clock.h"
#include "pc/com_ports.h"
#include "pc/cpu.h"
#include "pc/io.h"
#include "pc/machine.h"
#include "pc/memory.h"
#include "pc/uart_regs.h"

namespace pc {

using namespace uart_regs;

namespace {

constexpr uint16_t kSignature = 0x1954;
constexpr uint8_t kFossilRevision = 5;
constexpr uint8_t kDriverRevision = 1;
constexpr uint8_t kHighestFunction = 0x1B;
// The driver's name, in its own piece of ROM.
constexpr uint16_t kIdSeg = 0xF000, kIdOfs = 0xE800;
constexpr char kIdText[] = "Velkan virtual PC FOSSIL";

constexpr uint8_t kXon = 0x11, kXoff = 0x13;
// Function 0Fh's AL.
constexpr uint8_t kFlowObeyXoff = 0x01;  // stop sending on the peer's XOFF
constexpr uint8_t kFlowRtsCts = 0x02;
constexpr uint8_t kFlowSendXoff = 0x08;  // tell the peer to stop when the input fills
constexpr uint8_t kFlowBits = kFlowObeyXoff | kFlowRtsCts | kFlowSendXoff;

// Port status: AH line status, AL modem status.
constexpr uint8_t kStInputReady = 0x01;
constexpr uint8_t kStOverrun = 0x02;
constexpr uint8_t kStOutputRoom = 0x20;
constexpr uint8_t kStOutputEmpty = 0x40;
constexpr uint8_t kStTimeout = 0x80;
constexpr uint8_t kStModemAlwaysSet = 0x08;

// Function 00h's baud codes (AL bits 7-5).
constexpr uint32_t kBaudOfCode[8] = {19200, 38400, 300, 600, 1200, 2400, 4800, 9600};

// The input is held back above three quarters and let go again below half.
constexpr size_t kInputHighWater = kFossilInputSize * 3 / 4;
constexpr size_t kInputLowWater = kFossilInputSize / 2;

// The last output goes out at the program's end for at most this long.
constexpr int64_t kDrainMicros = 5000000;

// Function 1Bh's driver information.
constexpr size_t kInfoSize = 19;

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
  bool sending = false;  // the transmitter's interrupt is on

  uint8_t In(uint16_t reg) const { return PortIn(uint16_t(com->base + reg)); }
  void Out(uint16_t reg, uint8_t v) const { PortOut(uint16_t(com->base + reg), v); }
};

namespace {

FossilPort ports[kComPortCount];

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
      default:
        // Modem status: CTS back lets the output go on.
        if (p.In(kMsr) & kMsrCts) Kick(p);
        break;
    }
  }
}

uint16_t PicMaskPort(uint8_t irq) {
  return irq < 8 ? 0x21 : 0xA1;
}
uint8_t PicBit(uint8_t irq) {
  return uint8_t(1u << (irq & 7));
}

template <int Irq>
void IrqEntry(Registers&) {
  for (FossilPort& p : ports)
    if (p.active && p.com->irq == Irq) ServicePort(p);
  if (Irq >= 8) PortOut(0xA0, 0x20);
  PortOut(0x20, 0x20);
  // The controller sees edges: a condition that arose meanwhile must raise the line
  // once more.
  for (FossilPort& p : ports)
    if (p.active && p.com->irq == Irq) {
      p.Out(kIer, 0);
      p.Out(kIer, p.ier);
    }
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
    if (kBaudOfCode[c] == baud) return c;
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
  p.vector = uint8_t(irq < 8 ? 0x08 + irq : 0x70 + irq - 8);
  p.savedVector = GetVector(p.vector);
  SetVector(p.vector, RomRoutine(IrqRoutine(irq)));
  uint8_t mask = PortIn(PicMaskPort(irq));
  p.savedMasked = mask & PicBit(irq);
  PortOut(PicMaskPort(irq), uint8_t(mask & ~PicBit(irq)));
  if (irq >= 8) PortOut(0x21, uint8_t(PortIn(0x21) & ~0x04));

  p.in.Clear();
  p.out.Clear();
  p.flow = 0;
  p.xoffSent = p.heldByXoff = p.rtsHeld = false;
  p.flowChar = -1;
  p.lineErrors = 0;
  p.sending = false;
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
  if (p.savedMasked) PortOut(PicMaskPort(irq), uint8_t(PortIn(PicMaskPort(irq)) | PicBit(irq)));
  p.active = false;
  p.com->fossil = nullptr;
  RestoreInterrupts(was);
}

void SetLine(FossilPort& p, uint8_t al) {
  uint32_t baud = kBaudOfCode[al >> 5];
  uint8_t lcr = uint8_t((al & kLcrWordLengthMask) | ((al & 0x04) ? kLcrTwoStop : 0));
  switch ((al >> 3) & 0x03) {
    case 1:
      lcr |= kLcrParityEnable;
      break;
    case 3:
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
  info[0] = kInfoSize;
  info[2] = kFossilRevision;
  info[3] = kDriverRevision;
  info[4] = uint8_t(kIdOfs);
  info[5] = uint8_t(kIdOfs >> 8);
  info[6] = uint8_t(kIdSeg);
  info[7] = uint8_t(kIdSeg >> 8);
  auto word = [&](int at, size_t v) {
    info[at] = uint8_t(v);
    info[at + 1] = uint8_t(v >> 8);
  };
  word(8, kFossilInputSize);
  word(10, p.in.Free());
  word(12, kFossilOutputSize);
  word(14, p.out.Free());
  info[16] = 80;
  info[17] = 25;
  info[18] = uint8_t(CodeOfSpeed(p) << 5 | (p.In(kLcr) & 0x1F));
  size_t n = std::min<size_t>(r.cx, kInfoSize);
  for (size_t i = 0; i < n; ++i) *Mem(FarPtr(r.es, uint16_t(r.di + i))) = info[i];
  r.ax = uint16_t(n);
}

void Int14(Registers& r) {
  if (r.dx >= kComPortCount) return;
  FossilPort& p = ports[r.dx];
  if (r.ah == 0x04) {
    if (!p.active && !TakeOver(p, r.dx + 1)) return;
    r.ax = kSignature;
    r.bl = kHighestFunction;
    r.bh = kFossilRevision;
    return;
  }
  // Until the program initialises the port the driver leaves it alone.
  if (!p.active) return;
  switch (r.ah) {
    case 0x00:
      SetLine(p, r.al);
      r.ax = Status(p);
      break;
    case 0x01:
      if (!WaitFor(p, [&] { return !p.out.Full(); })) {
        r.ax = uint16_t(Status(p) | kStTimeout << 8);
        break;
      }
      p.out.Push(r.al);
      Kick(p);
      r.ax = Status(p);
      break;
    case 0x02:
      if (!WaitFor(p, [&] { return !p.in.Empty(); })) {
        r.ax = 0xFFFF;  // nothing came before the carrier went
        break;
      }
      r.al = p.in.Pop();
      r.ah = 0;
      Taken(p);
      break;
    case 0x03:
      r.ax = Status(p);
      break;
    case 0x05:
      Release(p);
      break;
    case 0x06:
      p.mcr = uint8_t(r.al == 1 ? p.mcr | kMcrDtr : p.mcr & ~kMcrDtr);
      p.Out(kMcr, p.mcr);
      break;
    case 0x08:
      WaitFor(p, [&] { return p.out.Empty() && p.flowChar < 0; });
      break;
    case 0x09:
      p.out.Clear();
      break;
    case 0x0A:
      p.in.Clear();
      Taken(p);
      break;
    case 0x0B:
      if (p.out.Full()) {
        r.ax = 0;
        break;
      }
      p.out.Push(r.al);
      Kick(p);
      r.ax = 1;
      break;
    case 0x0C:
      if (p.in.Empty())
        r.ax = 0xFFFF;
      else
        r.ax = p.in.Front();
      break;
    case 0x0F:
      SetFlow(p, r.al);
      break;
    case 0x1B:
      DriverInfo(p, r);
      break;
    default:
      break;  // not ours: the registers stay as they came
  }
}

}  // namespace

void InstallFossil() {
  for (FossilPort& p : ports) p = FossilPort{};
  std::memcpy(Mem(FarPtr(kIdSeg, kIdOfs)), kIdText, sizeof kIdText);
  SetVector(0x14, RomRoutine(Int14));
}

void ReleaseFossilPorts() {
  for (FossilPort& p : ports) Release(p);
}

}  // namespace pc
