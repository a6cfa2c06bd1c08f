#include "pc/uart.h"

#include <algorithm>
#include <cassert>
#include <cctype>
#include <string>

#include "pc/clock.h"
#include "pc/io.h"
#include "pc/machine.h"
#include "pc/uart_regs.h"

namespace pc {

namespace {

using namespace uart_regs;

constexpr int kTriggerLevels[4] = {1, 4, 8, 14};
constexpr int kFcrTriggerShift = 6;

// A character shorter than this goes out at once: pacing below the machine's pump
// interval only slows the program without making anything more faithful. Input is
// always paced at the line's speed: a caller cannot make the machine take more.
constexpr int64_t kInstantCharMicros = 100;
// The FIFO time-out fires after this many character times without activity.
constexpr int kTimeoutChars = 4;
constexpr int64_t kNoEvent = INT64_MAX;

// A received character and the errors it came with (LSR bits).
struct RxEntry {
  uint8_t value;
  uint8_t errors;
};

template <class T>
struct Ring {
  static_assert((kFifoSize & (kFifoSize - 1)) == 0);
  T items[kFifoSize];
  unsigned head = 0;
  int count = 0;
  const T& Front() const { return items[head]; }
  T& Front() { return items[head]; }
  void Push(const T& v) {
    assert(count < kFifoSize);
    items[(head + unsigned(count)) % kFifoSize] = v;
    ++count;
  }
  T Pop() {
    assert(count > 0);
    T v = items[head];
    head = (head + 1) % kFifoSize;
    --count;
    return v;
  }
  void Clear() { head = count = 0; }
  const T& At(int i) const { return items[(head + unsigned(i)) % kFifoSize]; }
};

// Every register access follows the machine's service, which has just read the clock.
int64_t Now() {
  return ServiceMicros();
}

}  // namespace

class Uart : public IoDevice, public HostPump {
 public:
  Uart(UartModel m, uint16_t b, IrqLine* i, Line* l) : model(m), base(b), irq(i), line(l) {
    MakeSlots();
    inputFollowsOutput = line->InputFollowsOutput();
    rxLastActivity = ReadServiceMicros();
    FramingChanged();
    UpdateModemInputs(false);
    PushSettings();
    PushOutputs();
    AskLine();
    Finish(kIdentity);
  }

  // Every register access comes through here, a few for each byte a driver sends. The
  // chip is brought up to the present only while it has something under way; a time-out
  // that falls due meanwhile was announced and is served by Advance().
  uint8_t In(uint16_t port) override {
    return slots[(port - base) & (kRegisterCount - 1)].in(this, port);
  }
  void Out(uint16_t port, uint8_t v) override {
    slots[(port - base) & (kRegisterCount - 1)].out(this, port, v);
  }

  // Each register's routines: the general ones, and short ones for the registers a
  // driver reads or writes for every byte it sends (IER, IIR, LSR, THR) while the chip
  // is calm (see Finish).
  PortSlot slots[kRegisterCount];

  static Uart* Of(IoDevice* d) { return static_cast<Uart*>(d); }
  static uint8_t InOther(IoDevice* d, uint16_t port) { return Of(d)->InAny(port); }
  static void OutOther(IoDevice* d, uint16_t port, uint8_t v) { Of(d)->OutAny(port, v); }

  static uint8_t InIer(IoDevice* d, uint16_t port) {
    Uart* u = Of(d);
    if (u->calm && !(u->lcr & kLcrDlab)) return u->ier;
    return u->InAny(port);
  }

  static uint8_t InIir(IoDevice* d, uint16_t port) {
    Uart* u = Of(d);
    if (!u->calm) return u->InAny(port);
    if ((u->ier & kIerThre) && u->threPending) {
      u->threPending = false;  // reading the identity clears THRE
      u->Recompute();
      return uint8_t(kIirThre | u->iirFifoBits);
    }
    return uint8_t(kIirNonePending | u->iirFifoBits);
  }

  static uint8_t InLsr(IoDevice* d, uint16_t port) {
    Uart* u = Of(d);
    if (u->calm) return kLsrThre | kLsrTemt;
    return u->InAny(port);
  }

  static void OutIer(IoDevice* d, uint16_t port, uint8_t v) {
    Uart* u = Of(d);
    if (!u->calm || (u->lcr & kLcrDlab)) return u->OutAny(port, v);
    u->WriteIer(v);
    u->Recompute();
  }

  static void OutThr(IoDevice* d, uint16_t port, uint8_t v) {
    Uart* u = Of(d);
    if (!u->calm || (u->lcr & kLcrDlab) || u->Loop() || u->charMicros >= kInstantCharMicros)
      return u->OutAny(port, v);
    u->SendAtOnce(v);
  }

  void MakeSlots() {
    for (PortSlot& s : slots) s = PortSlot{this, &InOther, &OutOther};
    slots[kThr].out = &OutThr;
    slots[kIer].in = &InIer;
    slots[kIer].out = &OutIer;
    slots[kIir].in = &InIir;
    slots[kLsr].in = &InLsr;
  }

  // A byte written to an idle transmitter whose characters take less than the pump:
  // it passes through the THR and the shift register to the line at once, just as
  // the general path takes it there.
  void SendAtOnce(uint8_t v) {
    int64_t now = Now();
    tsr = v;
    tsrStartAt = now;
    threPending = true;
    if (line->Transmit(&tsr, 1) == 1) {
      tsrFull = false;
      tsrStarted = true;
      tsrDoneAt = now;
    } else {
      tsrFull = true;  // the line holds us off; the shift starts when it takes
      tsrStarted = false;
    }
    if (inputFollowsOutput) AskLine();
    if (lineInput && rx.count < capacity) TakeFromLine(now);
    Finish(kMoved);
  }

  [[gnu::noinline]] uint8_t InAny(uint16_t port) {
    Changed changed = Busy() && Update() ? kMoved : kNothing;
    uint8_t v = 0;
    switch (port - base) {
      case kRbr:
        if (lcr & kLcrDlab) {
          v = dll;
        } else {
          v = ReadRbr();
          changed = kMoved;
        }
        break;
      case kIer:
        v = (lcr & kLcrDlab) ? dlm : ier;
        break;
      case kIir: {
        bool was = threPending;
        v = ReadIir();
        if (was != threPending) changed = std::max(changed, kIdentity);
        break;
      }
      case kLcr:
        v = lcr;
        break;
      case kMcr:
        v = mcr;
        break;
      case kLsr:
        if (lsrErrors != 0) changed = std::max(changed, kIdentity);
        v = ReadLsr();
        break;
      case kMsr:
        v = ReadMsr();
        changed = std::max(changed, kIdentity);
        break;
      case kScr:
        // The 8250B has no scratch register: the read floats, so a value written
        // there never comes back, which is what tells the 8250B from the 16450.
        v = model == UartModel::u8250b ? 0xFF : scr;
        break;
    }
    Finish(changed);
    return v;
  }

  [[gnu::noinline]] void OutAny(uint16_t port, uint8_t v) {
    if (Busy()) Update();
    // Only a write that feeds the transmitter or changes how it runs (FIFO mode,
    // loopback, framing) can have more for it to do at this same moment.
    Changed changed = kMoved;
    switch (port - base) {
      case kRbr:
        if (lcr & kLcrDlab) {
          dll = v;
          FramingChanged();
        } else {
          WriteThr(v);
        }
        break;
      case kIer:
        if (lcr & kLcrDlab) {
          dlm = v;
          FramingChanged();
        } else {
          WriteIer(v);
          changed = kIdentity;
        }
        break;
      case kIir:
        WriteFcr(v);
        break;
      case kLcr:
        WriteLcr(v);
        break;
      case kMcr:
        WriteMcr(v);
        break;
      case kLsr:
      case kMsr:
        // Factory test access on the real parts; a program gets nothing from it.
        changed = kNothing;
        break;
      case kScr:
        if (model != UartModel::u8250b) scr = v;
        changed = kNothing;
        break;
    }
    if (changed == kMoved && Busy()) Update();
    Finish(changed);
  }

  void Pump() override {
    line->Pump();
    AskLine();
    UpdateModemInputs(true);
    Update();
    Finish(kMoved);
  }

  void Advance() override {
    AskLine();
    Update();
    Finish(kMoved);
  }

  int64_t MicrosToNextEvent() override {
    // The next character the line holds is due at a time this may change.
    AskLine();
    Finish(kNothing);
    int64_t now = Now();
    int64_t at = NextEventAt(now);
    return at == kNoEvent ? -1 : at - now;
  }

  UartModel model;
  uint16_t base;
  IrqLine* irq;
  Line* line;

  // The registers. RBR (0, read) is the head of rx and THR (0, write) the tail of tx.
  uint8_t dll = 0x0C;     // 0 R/W with DLAB: divisor low; the chip does not reset it
  uint8_t dlm = 0x00;     // 1 R/W with DLAB: divisor high
  uint8_t ier = 0;        // 1 R/W
  uint8_t fcr = 0;        // 2 W: enable and trigger bits kept (16550, 16550A only)
  uint8_t lcr = 0;        // 3 R/W
  uint8_t mcr = 0;        // 4 R/W
  uint8_t lsrErrors = 0;  // 5 R: OE, PE, FE, BI latched until the LSR is read
  uint8_t msr = 0;        // 6 R: deltas latched until read, inputs live
  uint8_t scr = 0;        // 7 R/W (none on the 8250B)

 private:
  Ring<RxEntry> rx;
  Ring<uint8_t> tx;
  uint8_t rbrLast = 0;  // an empty RBR reads the last byte again

  // The transmit shift register.
  bool tsrFull = false;
  bool tsrStarted = false;  // the line has taken the byte (or loopback has)
  uint8_t tsr = 0;
  int64_t tsrStartAt = 0;
  int64_t tsrDoneAt = 0;

  bool threPending = false;
  int64_t rxLastActivity = 0;
  // When the receiver has finished the last character it took from the line.
  int64_t rxFreeAt = 0;
  bool rxLineDry = true;  // the line had nothing more at the last look

  // Worked out when the registers they follow change, not at every access.
  int capacity = 1;        // what the receiver holds: the FIFO or the RBR
  int rxTrigger = 1;       // received characters that raise the interrupt
  int64_t charMicros = 0;  // one character on the wire
  // What the line said at the last call the UART made to it: a line's MayHaveInput
  // changes only when it is called (pumped, read, written, its outputs set).
  bool lineInput = false;
  bool inputFollowsOutput = true;  // the line's input can change when it is written
  uint8_t iirFifoBits = 0;         // the IIR's FIFO bits in FIFO mode
  bool calm = false;               // see Finish()

  bool settingsPushed = false;
  LineSettings pushedSettings;
  bool watchingInput = true;  // what the line was last told (WatchInput)
  bool outputsPushed = false;
  bool pushedDtr = false, pushedRts = false;
  bool pushedBreak = false;

  bool HasFcr() const { return model == UartModel::u16550 || model == UartModel::u16550a; }
  bool FifoMode() const { return fcr & kFcrEnable; }
  int Trigger() const { return kTriggerLevels[(fcr & kFcrTriggerMask) >> kFcrTriggerShift]; }

  void FifoChanged() {
    capacity = FifoMode() ? kFifoSize : 1;
    rxTrigger = FifoMode() ? Trigger() : 1;
    iirFifoBits = 0;
    if (FifoMode()) iirFifoBits = model == UartModel::u16550a ? kIirFifo16550A : kIirFifo16550;
  }

  void AskLine() { lineInput = !Loop() && line->MayHaveInput(); }

  // Anything under way that the present can move on: a character being sent or waiting
  // to be, or one the line may bring.
  bool Busy() const { return tsrFull || tx.count > 0 || (lineInput && rx.count < capacity); }
  bool Loop() const { return mcr & kMcrLoop; }
  uint16_t Divisor() const { return uint16_t(dlm << 8 | dll); }

  int DataBits() const { return 5 + (lcr & kLcrWordLengthMask); }

  // One character on the wire: start, data, parity, stop bits.
  void FramingChanged() {
    if (Divisor() == 0) {
      charMicros = 0;
      return;
    }
    int halfBits = 2 * (1 + DataBits() + ((lcr & kLcrParityEnable) ? 1 : 0));
    halfBits += (lcr & kLcrTwoStop) ? (DataBits() == 5 ? 3 : 4) : 2;
    charMicros = int64_t(halfBits) * Divisor() * 1000000 / (2 * int64_t(kDivisorClock));
  }
  int64_t CharMicros() const { return charMicros; }

  // Characters come off the wire one character time apart, as the divisor sets it.
  int64_t RxCharMicros() const { return charMicros > 0 ? charMicros : 1; }

  int64_t PacedCharMicros() const {
    int64_t t = CharMicros();
    return t < kInstantCharMicros ? 0 : t;
  }

  // --- reads ---

  uint8_t ReadRbr() {
    if (rx.count == 0) return rbrLast;
    rbrLast = rx.Pop().value;
    rxLastActivity = Now();
    LatchFrontErrors();
    return rbrLast;
  }

  uint8_t ReadIir() {
    uint8_t id = Identify();
    if (id == kIirThre) threPending = false;
    return uint8_t(id | iirFifoBits);
  }

  uint8_t ReadLsr() {
    uint8_t v = lsrErrors;
    if (rx.count > 0) v |= kLsrDataReady;
    if (tx.count == 0) v |= kLsrThre;
    if (tx.count == 0 && !tsrFull) v |= kLsrTemt;
    if (FifoMode() && ((lsrErrors & kLsrCharErrors) || WaitingErrors())) v |= kLsrFifoError;
    lsrErrors = 0;
    return v;
  }

  uint8_t ReadMsr() {
    UpdateModemInputs(true);
    uint8_t v = msr;
    msr &= uint8_t(~kMsrDeltas);
    return v;
  }

  // --- writes ---

  void WriteThr(uint8_t v) {
    if (tx.count < capacity)
      tx.Push(v);
    else if (!FifoMode())
      tx.Front() = v;  // an unread THR is overwritten; a full FIFO drops the byte
    threPending = false;
  }

  void WriteIer(uint8_t v) {
    uint8_t old = ier;
    ier = uint8_t(v & kIerImplemented);
    if (!(old & kIerThre) && (ier & kIerThre) && tx.count == 0) threPending = true;
  }

  void WriteFcr(uint8_t v) {
    if (!HasFcr()) return;
    bool enable = v & kFcrEnable;
    if (enable != FifoMode()) {
      ClearRx();
      ClearTx();
    }
    if (!enable) {
      // With bit 0 clear the other bits are not programmed.
      fcr = 0;
      FifoChanged();
      return;
    }
    fcr = uint8_t(v & (kFcrEnable | kFcrTriggerMask));
    FifoChanged();
    if (v & kFcrClearRx) ClearRx();
    if (v & kFcrClearTx) ClearTx();
  }

  void WriteLcr(uint8_t v) {
    lcr = v;
    FramingChanged();
    // While DLAB is set the divisor is being changed; the line hears of the speed
    // and framing once the program is done.
    if (!(lcr & kLcrDlab)) PushSettings();
    PushBreak();
  }

  void WriteMcr(uint8_t v) {
    mcr = uint8_t(v & kMcrImplemented);
    PushOutputs();
    PushBreak();
    UpdateModemInputs(true);
    AskLine();
  }

  void ClearRx() {
    rx.Clear();
    rxLastActivity = Now();
  }

  void ClearTx() {
    if (tx.count > 0) threPending = true;
    tx.Clear();
  }

  // --- the line side ---

  void PushSettings() {
    LineSettings s;
    s.baud = Divisor() ? kDivisorClock / Divisor() : 0;
    s.dataBits = uint8_t(DataBits());
    if (!(lcr & kLcrParityEnable))
      s.parity = 'N';
    else if (lcr & kLcrStickParity)
      s.parity = (lcr & kLcrEvenParity) ? 'S' : 'M';
    else
      s.parity = (lcr & kLcrEvenParity) ? 'E' : 'O';
    s.stopBits = (lcr & kLcrTwoStop) ? 2 : 1;
    if (settingsPushed && s.baud == pushedSettings.baud && s.dataBits == pushedSettings.dataBits &&
        s.parity == pushedSettings.parity && s.stopBits == pushedSettings.stopBits)
      return;
    settingsPushed = true;
    pushedSettings = s;
    line->SetSettings(s);
    AskLine();
  }

  // In loopback the output pins are held inactive: the line sees DTR and RTS drop.
  void PushOutputs() {
    bool dtr = !Loop() && (mcr & kMcrDtr);
    bool rts = !Loop() && (mcr & kMcrRts);
    if (outputsPushed && dtr == pushedDtr && rts == pushedRts) return;
    outputsPushed = true;
    pushedDtr = dtr;
    pushedRts = rts;
    line->SetOutputs(dtr, rts);
    AskLine();
  }

  void PushBreak() {
    bool on = !Loop() && (lcr & kLcrBreak);
    if (on == pushedBreak) return;
    pushedBreak = on;
    line->SetBreak(on);
    AskLine();
  }

  void UpdateModemInputs(bool raiseDeltas) {
    ModemInputs in;
    if (Loop()) {
      in.cts = mcr & kMcrRts;
      in.dsr = mcr & kMcrDtr;
      in.ri = mcr & kMcrOut1;
      in.dcd = mcr & kMcrOut2;
    } else {
      in = line->Inputs();
    }
    uint8_t now = uint8_t((in.cts ? kMsrCts : 0) | (in.dsr ? kMsrDsr : 0) | (in.ri ? kMsrRi : 0) |
                          (in.dcd ? kMsrDcd : 0));
    uint8_t deltas = uint8_t(msr & kMsrDeltas);
    if (raiseDeltas) {
      uint8_t changed = uint8_t((msr ^ now) & ~kMsrDeltas);
      if (changed & kMsrCts) deltas |= kMsrDcts;
      if (changed & kMsrDsr) deltas |= kMsrDdsr;
      if (changed & kMsrDcd) deltas |= kMsrDdcd;
      if ((changed & kMsrRi) && !(now & kMsrRi)) deltas |= kMsrTeri;  // trailing edge only
    }
    msr = uint8_t(now | deltas);
  }

  // --- time ---

  // What the last access may have changed, each including the one before: nothing; the
  // interrupt identity's inputs; also what is under way, so the chip's next events.
  enum Changed { kNothing, kIdentity, kMoved };

  // Every change of the chip ends here. The chip is calm when nothing is under way,
  // nothing received and no error or modem change latched: the state a driver sends
  // in, where THRE is the only interrupt source there can be and the per-byte registers
  // take their short paths. The interrupt output follows the registers, and the machine
  // hears when the chip next changes by itself (a character shifted out, the next one
  // off the wire, a FIFO time-out), so that it is served then even if the program does
  // not touch it: a driver waiting for its interrupt gets it on time.
  void Finish(Changed changed) {
    calm = !tsrFull && tx.count == 0 && rx.count == 0 && !lineInput && lsrErrors == 0 &&
           !(msr & kMsrDeltas);
    if (changed == kNothing) return;
    Recompute();
    if (changed != kMoved) return;
    if (Shifting() || Timing() || Arriving()) {
      int64_t at = NextEventAt(Now());
      if (at != kNoEvent) ServiceBy(at);
    }
    WatchLine();
  }

  // The line's input wakes the machine only when the receiver could take it now.
  void WatchLine() {
    bool watch = !Loop() && rx.count < capacity && !(Arriving() && NextArrivalAt() > Now());
    if (watch == watchingInput) return;
    watchingInput = watch;
    line->WatchInput(watch);
  }

  // When the receiver next changes what it shows: the character that reaches the
  // interrupt's trigger level (the first one, below it without a FIFO).
  int64_t NextArrivalAt() const {
    int chars = rx.count < rxTrigger ? rxTrigger - rx.count : capacity - rx.count;
    return rxFreeAt + RxCharMicros() * (chars > 0 ? chars : 1);
  }

  // The interrupt output. A short path that keeps the chip calm comes straight here.
  void Recompute() {
    bool requesting = calm ? (ier & kIerThre) && threPending : Requesting();
    if (irq) irq->Set(GateOpen() && requesting);
  }

  bool Shifting() const { return tsrFull && tsrStarted; }
  bool Timing() const { return FifoMode() && rx.count > 0; }
  // After a take that found the line dry the next character is not timed: whatever
  // comes is taken at once.
  bool Arriving() const { return lineInput && !rxLineDry && rx.count < capacity; }

  // The first of those events after now, or kNoEvent. Only deadlines still ahead count:
  // one already past is the program's to serve, and waking for it again would spin.
  int64_t NextEventAt(int64_t now) const {
    int64_t next = kNoEvent;
    auto consider = [&](int64_t at) {
      if (at > now && at < next) next = at;
    };
    if (Shifting()) consider(tsrDoneAt);
    // While characters keep coming the time-out cannot fall due: the next one resets it.
    if (Timing() && !Arriving()) consider(rxLastActivity + kTimeoutChars * CharMicros());
    if (Arriving()) consider(NextArrivalAt());
    return next;
  }

  // Brings the chip up to the present; Busy() tells when there is anything to do.
  // True when the transmitter or the receiver had anything to do.
  [[gnu::noinline]] bool Update() {
    int64_t now = Now();
    bool moved = false;
    if (tsrFull || tx.count > 0) {
      AdvanceTransmitter(now);
      moved = true;
    }
    if (lineInput && rx.count < capacity) {
      TakeFromLine(now);
      moved = true;
    }
    return moved;
  }

  void AdvanceTransmitter(int64_t now) {
    for (;;) {
      int64_t freeAt = now;
      if (tsrFull) {
        if (!tsrStarted) {
          bool taken = Loop() || line->Transmit(&tsr, 1) == 1;
          if (!Loop() && inputFollowsOutput) AskLine();
          if (taken) {
            tsrStarted = true;
            tsrDoneAt = tsrStartAt + PacedCharMicros();
          } else {
            tsrStartAt = now;  // the line holds us off; the shift starts when it takes
            return;
          }
        }
        if (now < tsrDoneAt) return;
        tsrFull = false;
        if (Loop()) Receive(tsr, 0, tsrDoneAt);
        freeAt = tsrDoneAt;
      }
      if (tx.count == 0) return;
      tsr = tx.Pop();
      tsrFull = true;
      tsrStarted = false;
      tsrStartAt = freeAt;
      if (tx.count == 0) threPending = true;
    }
  }

  // The chip only takes from the line what it has room for, so the emulation never
  // loses a byte the line delivered, and no faster than the line's speed brings it, so
  // a driver's handler sees the characters come as they would; in loopback the line is
  // not listened to.
  void TakeFromLine(int64_t now) {
    if (!lineInput) return;
    int room = capacity - rx.count;
    if (room <= 0) return;
    int64_t charTime = RxCharMicros();
    if (rxLineDry) {
      // What comes after a quiet spell has been on its way: it is all in at once.
      rxFreeAt = now - room * charTime;
    } else if (rxFreeAt < now - capacity * charTime) {
      // A receiver held up (a full FIFO) cannot have kept more than it holds.
      rxFreeAt = now - capacity * charTime;
    }
    int64_t due = (now - rxFreeAt) / charTime;
    if (due <= 0) return;
    if (due < room) room = int(due);
    uint8_t buf[kFifoSize];
    uint8_t events[kFifoSize] = {};
    size_t n = line->Receive(buf, size_t(room), events);
    // What the line took out (telnet commands, unfinished characters) still took its
    // time on the wire.
    size_t wire = std::min(n + line->Swallowed(), size_t(room));
    AskLine();
    rxLineDry = wire < size_t(room);
    rxFreeAt += int64_t(wire - std::min(n, wire)) * charTime;
    for (size_t i = 0; i < n && i < size_t(room); ++i) {
      rxFreeAt += charTime;
      uint8_t errs = 0;
      if (events[i] & kLineParityError) errs |= kLsrParity;
      if (events[i] & kLineFramingError) errs |= kLsrFraming;
      if (events[i] & kLineBreak) {
        errs |= kLsrBreak;
        buf[i] = 0;
      }
      if (events[i] & kLineOverrun) lsrErrors |= kLsrOverrun;
      Receive(buf[i], errs, now);
    }
  }

  void Receive(uint8_t value, uint8_t errors, int64_t at) {
    if (rx.count >= capacity) {
      lsrErrors |= kLsrOverrun;  // only loopback can get here
      return;
    }
    if (model == UartModel::u16550 && FifoMode() && rx.count > 0) {
      // The 16550's FIFO is faulty: a character arriving behind another takes its
      // place, silently. Only the 16550A's FIFO can be trusted.
      rx.items[(rx.head + unsigned(rx.count) - 1) % kFifoSize] = {value, errors};
      rxLastActivity = at;
      return;
    }
    rx.Push({value, errors});
    rxLastActivity = at;
    if (rx.count == 1) LatchFrontErrors();
  }

  // The error bits of the character at the head show in the LSR.
  void LatchFrontErrors() {
    if (rx.count == 0) return;
    lsrErrors |= rx.Front().errors;
    rx.Front().errors = 0;
  }

  bool WaitingErrors() const {
    for (int i = 0; i < rx.count; ++i)
      if (rx.At(i).errors) return true;
    return false;
  }

  bool TimedOut() const {
    if (!FifoMode() || rx.count == 0) return false;
    return Now() - rxLastActivity >= kTimeoutChars * CharMicros();
  }

  // --- interrupts ---

  // The sources that stand, each at its enable bit's place in the IER.
  uint8_t Conditions() const {
    static_assert(kIerRxData == 1 && kIerThre == 2 && kIerLineStatus == 4 && kIerModemStatus == 8);
    unsigned c = unsigned(threPending) << 1;
    c |= unsigned(rx.count >= rxTrigger);
    c |= unsigned((lsrErrors & kLsrErrors) != 0) << 2;
    c |= unsigned((msr & kMsrDeltas) != 0) << 3;
    return uint8_t(c);
  }

  uint8_t Identify() const {
    uint8_t active = Conditions() & ier;
    if (active & kIerLineStatus) return kIirLineStatus;
    if (active & kIerRxData) return kIirRxData;
    if ((ier & kIerRxData) && TimedOut()) return kIirRxTimeout;
    if (active & kIerThre) return kIirThre;
    if (active & kIerModemStatus) return kIirModemStatus;
    return kIirNonePending;
  }

  bool Requesting() const { return (Conditions() & ier) || ((ier & kIerRxData) && TimedOut()); }

  // The interrupt output reaches the bus through a gate that OUT2 opens. In loopback
  // the OUT2 pin is held inactive like the other outputs, so the chip cannot
  // interrupt the PC then, although its internal interrupt logic keeps working.
  bool GateOpen() const { return (mcr & (kMcrOut2 | kMcrLoop)) == kMcrOut2; }
};

bool ParseUartModel(std::string_view text, UartModel& model) {
  std::string t;
  for (char c : text) t += char(std::tolower(static_cast<unsigned char>(c)));
  if (t == "8250b")
    model = UartModel::u8250b;
  else if (t == "16450")
    model = UartModel::u16450;
  else if (t == "16550")
    model = UartModel::u16550;
  else if (t == "16550a")
    model = UartModel::u16550a;
  else if (t == "absent")
    model = UartModel::absent;
  else
    return false;
  return true;
}

const char* UartModelName(UartModel model) {
  switch (model) {
    case UartModel::u8250b:
      return "8250b";
    case UartModel::u16450:
      return "16450";
    case UartModel::u16550:
      return "16550";
    case UartModel::u16550a:
      return "16550a";
    case UartModel::absent:
      break;
  }
  return "absent";
}

Uart* CreateUart(UartModel model, uint16_t base, IrqLine* irq, Line* line) {
  if (model == UartModel::absent) return nullptr;
  assert(line);
  Uart* u = new Uart(model, base, irq, line);
  for (uint16_t r = 0; r < kRegisterCount; ++r) MapPort(uint16_t(base + r), &u->slots[r]);
  AddPump(u);
  return u;
}

void DestroyUart(Uart* uart) {
  if (!uart) return;
  RemovePump(uart);
  UnmapIo(uart);
  if (uart->irq) uart->irq->Set(false);
  delete uart;
}

void PumpUart(Uart* uart) {
  if (uart) uart->Pump();
}

}  // namespace pc
