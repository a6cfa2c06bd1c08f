#include "pc/pic.h"

#include <cassert>
#include <deque>
#include <memory>

#include "pc/cpu.h"
#include "pc/io.h"
#include "pc/pic_regs.h"

namespace pc {

namespace {

constexpr uint16_t kMasterPort = pic_regs::kMasterCommand;
constexpr uint16_t kSlavePort = pic_regs::kSlaveCommand;
constexpr int kCascadeIr = pic_regs::kCascadeIrq;

// ICW1 (even port, bit 4 set).
constexpr uint8_t kIcw1Marker = 0x10;
constexpr uint8_t kIcw1Level = 0x08;   // LTIM: level triggered
constexpr uint8_t kIcw1Single = 0x02;  // SNGL: no cascade, no ICW3
constexpr uint8_t kIcw1NeedIcw4 = 0x01;
// ICW2: vector base, low three bits taken from the IR number.
constexpr uint8_t kIcw2BaseMask = 0xF8;
// ICW4.
constexpr uint8_t kIcw4AutoEoi = 0x02;
// OCW3 (even port, bit 4 clear, bit 3 set).
constexpr uint8_t kOcw3Marker = 0x08;
constexpr uint8_t kOcw3Poll = 0x04;
constexpr uint8_t kOcw3ReadSelect = 0x02;  // RR: bit 0 chooses the register
constexpr uint8_t kOcw3ReadIsr = 0x01;     // RIS
// OCW2 (even port, bits 4 and 3 clear): the command in bits 7-5, level in 2-0.
constexpr uint8_t kOcw2LevelMask = 0x07;
constexpr uint8_t kOcw2NonSpecificEoi = 1;
constexpr uint8_t kOcw2SpecificEoi = 3;
constexpr uint8_t kOcw2RotateNonSpecificEoi = 5;
constexpr uint8_t kOcw2RotateSpecificEoi = 7;
// A poll read answers this bit with the level of the request.
constexpr uint8_t kPollRequest = 0x80;

struct Pic8259 {
  uint8_t irr = 0;     // even port, read when OCW3 selects IRR (the default)
  uint8_t isr = 0;     // even port, read when OCW3 selects ISR
  uint8_t imr = 0;     // odd port, R/W (OCW1)
  uint8_t inputs = 0;  // the IR pins' levels
  uint8_t vectorBase = 0;
  uint8_t icw3 = 0;  // master: the IRs with a slave; slave: its ID
  bool levelTriggered = false;
  bool single = false;
  bool needIcw4 = false;
  bool autoEoi = false;
  int initStep = 0;  // 0: initialised; 2..4: the ICW expected next
  bool readIsr = false;
  bool pollNext = false;
  bool isSlave = false;
};

Pic8259 chips[2];
Pic8259& master = chips[0];
Pic8259& slave = chips[1];
// Set when the CPU saw INTR high and so began an INTA cycle (InterruptPending).
bool intaStarted = false;
// How many drives hold each IRQ high: a line is high while any of them is.
int highDrives[16];

std::deque<std::unique_ptr<IrqLine>>& Drives() {
  static std::deque<std::unique_ptr<IrqLine>> drives;
  return drives;
}

uint8_t Bit(int ir) {
  return uint8_t(1u << ir);
}

// Fixed priority, IR0 highest: an in-service level blocks itself and all below it.
int Resolve(const Pic8259& c) {
  // Asked at every change of a request: the common answer, nothing requested, comes first.
  uint8_t requested = uint8_t(c.irr & ~c.imr);
  if (!requested || c.initStep != 0) return -1;
  // The highest-priority level that is either requested or in service decides.
  int i = __builtin_ctz(unsigned(requested | c.isr));
  return (c.isr & Bit(i)) ? -1 : i;
}

void SetInput(Pic8259& c, int ir, bool level);

void PropagateCascade() {
  SetInput(master, kCascadeIr, Resolve(slave) >= 0);
}

void SetInput(Pic8259& c, int ir, bool level) {
  uint8_t b = Bit(ir);
  bool was = c.inputs & b;
  c.inputs = uint8_t(level ? c.inputs | b : c.inputs & ~b);
  if (level && (!was || c.levelTriggered))
    c.irr |= b;
  else if (!level)
    // The chip wants the request held until the INTA; a withdrawn one is dropped.
    c.irr &= uint8_t(~b);
  if (c.isSlave) PropagateCascade();
}

// Takes a request into service as the INTA cycle does.
void Accept(Pic8259& c, int ir) {
  uint8_t b = Bit(ir);
  if (!c.autoEoi) c.isr |= b;
  c.irr &= uint8_t(~b);
  if (c.levelTriggered && (c.inputs & b)) c.irr |= b;
}

void EndOfInterrupt(Pic8259& c, uint8_t command, uint8_t level) {
  switch (command) {
    case kOcw2NonSpecificEoi:
    case kOcw2RotateNonSpecificEoi:
      c.isr &= uint8_t(c.isr - 1);  // the highest-priority level in service
      break;
    case kOcw2SpecificEoi:
    case kOcw2RotateSpecificEoi:
      c.isr &= uint8_t(~Bit(level));
      break;
    default:
      // The rotation and set-priority commands are accepted but priority stays
      // fixed: neither the AT BIOS nor the kit rotates.
      break;
  }
}

void WriteEven(Pic8259& c, uint8_t v) {
  if (v & kIcw1Marker) {
    c.levelTriggered = v & kIcw1Level;
    c.single = v & kIcw1Single;
    c.needIcw4 = v & kIcw1NeedIcw4;
    c.autoEoi = false;
    c.imr = 0;
    c.isr = 0;
    // The edge sense is reset: a pin already high has to rise again.
    c.irr = c.levelTriggered ? c.inputs : 0;
    c.readIsr = false;
    c.pollNext = false;
    c.initStep = 2;
  } else if (v & kOcw3Marker) {
    if (v & kOcw3Poll) c.pollNext = true;
    if (v & kOcw3ReadSelect) c.readIsr = v & kOcw3ReadIsr;
    // Special mask mode (bits 6-5) is not modelled; nothing on a PC uses it.
  } else {
    EndOfInterrupt(c, uint8_t(v >> 5), uint8_t(v & kOcw2LevelMask));
  }
}

void WriteOdd(Pic8259& c, uint8_t v) {
  switch (c.initStep) {
    case 2:
      // The 8086 mode is assumed whatever ICW4 says: vectors come from ICW2.
      c.vectorBase = uint8_t(v & kIcw2BaseMask);
      c.initStep = c.single ? (c.needIcw4 ? 4 : 0) : 3;
      break;
    case 3:
      c.icw3 = v;
      c.initStep = c.needIcw4 ? 4 : 0;
      break;
    case 4:
      c.autoEoi = v & kIcw4AutoEoi;
      c.initStep = 0;
      break;
    default:
      c.imr = v;
      break;
  }
}

uint8_t ReadEven(Pic8259& c) {
  if (c.pollNext) {
    c.pollNext = false;
    int n = Resolve(c);
    if (n < 0) return 0;
    Accept(c, n);
    return uint8_t(kPollRequest | n);
  }
  return c.readIsr ? c.isr : c.irr;
}

bool HasSlaveOn(const Pic8259& c, int ir) {
  return !c.single && (c.icw3 & Bit(ir));
}

// The master's INTR pin, told to the CPU after every change of the chips' state, so
// that a platform call need not ask the chips whether there is anything to take.
void ReportRequest() {
  SetInterruptRequest(Resolve(master) >= 0);
}

class PicPorts final : public IoDevice {
 public:
  uint8_t In(uint16_t port) override {
    Pic8259& c = Chip(port);
    uint8_t v = (port & 1) ? c.imr : ReadEven(c);
    PropagateCascade();
    ReportRequest();
    return v;
  }
  void Out(uint16_t port, uint8_t value) override {
    Pic8259& c = Chip(port);
    if (port & 1)
      WriteOdd(c, value);
    else
      WriteEven(c, value);
    PropagateCascade();
    ReportRequest();
  }

 private:
  static Pic8259& Chip(uint16_t port) { return (port & 0xF0) == kSlavePort ? slave : master; }
};

class PicController : public InterruptController {
 public:
  bool ReportsRequests() const override { return true; }
  bool InterruptPending() override {
    intaStarted = Resolve(master) >= 0;
    return intaStarted;
  }
  int TakeInterrupt() override {
    int n = Resolve(master);
    intaStarted = false;
    return n < 0 ? -1 : Take(n);
  }
  int AcknowledgeInterrupt() override {
    bool started = intaStarted;
    intaStarted = false;
    int n = Resolve(master);
    if (n < 0)
      // The request went away after INTR was raised: the chip answers IR7's vector
      // without setting an in-service bit.
      return started ? master.vectorBase + 7 : -1;
    return Take(n);
  }

 private:
  // The INTA cycle for the master's request n.
  int Take(int n) {
    Accept(master, n);
    if (!HasSlaveOn(master, n)) {
      ReportRequest();
      return master.vectorBase + n;
    }
    int m = Resolve(slave);
    int vector;
    if (m < 0) {
      // The slave's default IR7; the master's IR2 stays in service, as on the chip.
      vector = slave.vectorBase + 7;
    } else {
      Accept(slave, m);
      vector = slave.vectorBase + m;
    }
    PropagateCascade();
    ReportRequest();
    return vector;
  }
};

PicPorts ports;
PicController controller;

// The ports' own routines: the end of interrupt after every interrupt goes straight here.
uint8_t PicIn(IoDevice*, uint16_t port) {
  return ports.In(port);
}
void PicOut(IoDevice*, uint16_t port, uint8_t value) {
  ports.Out(port, value);
}
const PortSlot picSlot{&ports, &PicIn, &PicOut};

}  // namespace

void IrqLine::Change(bool level) {
  level_ = level;
  highDrives[irq_] += level ? 1 : -1;
  bool any = highDrives[irq_] > 0;
  if (irq_ < 8)
    SetInput(master, irq_, any);
  else
    SetInput(slave, irq_ - 8, any);
  ReportRequest();
}

IrqLine* PicIrqLine(int irq) {
  assert(irq >= 0 && irq < 16);
  if (irq == kCascadeIr) irq = 9;
  Drives().push_back(std::make_unique<IrqLine>(irq));
  return Drives().back().get();
}

void InstallPic() {
  for (auto& d : Drives()) d->Set(false);
  master = Pic8259{};
  slave = Pic8259{};
  slave.isSlave = true;
  intaStarted = false;
  for (uint16_t p : {kMasterPort, uint16_t(kMasterPort + 1), kSlavePort, uint16_t(kSlavePort + 1)})
    MapPort(p, &picSlot);
  // The AT BIOS's initialisation: edge triggered, cascaded, ICW4 for 8086 mode.
  ports.Out(kMasterPort, 0x11);
  ports.Out(kMasterPort + 1, 0x08);
  ports.Out(kMasterPort + 1, Bit(kCascadeIr));
  ports.Out(kMasterPort + 1, 0x01);
  ports.Out(kSlavePort, 0x11);
  ports.Out(kSlavePort + 1, 0x70);
  ports.Out(kSlavePort + 1, kCascadeIr);
  ports.Out(kSlavePort + 1, 0x01);
  // Left enabled: the timer, the keyboard and the cascade to the slave.
  ports.Out(kMasterPort + 1, uint8_t(~(Bit(0) | Bit(1) | Bit(kCascadeIr))));
  ports.Out(kSlavePort + 1, 0xFF);
  SetInterruptController(&controller);
  ReportRequest();
}

uint8_t PicIrr(int chip) {
  return chips[chip & 1].irr;
}
uint8_t PicIsr(int chip) {
  return chips[chip & 1].isr;
}
uint8_t PicImr(int chip) {
  return chips[chip & 1].imr;
}
bool PicInputLevel(int irq) {
  return chips[(irq >> 3) & 1].inputs & Bit(irq & 7);
}

}  // namespace pc
