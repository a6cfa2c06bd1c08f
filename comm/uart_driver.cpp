/*
 * Runs 8250-family UARTs by interrupt and enters its routines in the shared port driver table.
 * Each open port has a heap record with a receive and a transmit ring; the interrupt handler fills
 * the first from the chip and feeds the chip from the second, while the calling program works at
 * the other ends. Ring counts change on both sides, so the program side adjusts them with
 * interrupts off. InitUartDriver has to run before a port is opened, since it fills the address
 * tables. Opening registers the record before interrupts go live, and closing quiets the chip
 * before the memory is freed.
 */
#include "comm/uart_driver.h"

#include "comm/comm_utils.h"
#include "pc/cpu.h"
#include "pc/io.h"
#include "pc/memory.h"
#include "pc/pic_regs.h"
#include "rt/exit.h"

namespace velkan {

// The three resource tables share one index, the zero-based comNumber. Opening a port copies its
// row into the record, but UartActivatePort takes the IRQ from the table afresh.
uint16_t comBase[ComPortCount];
uint8_t comIrq[ComPortCount];
uint8_t comVector[ComPortCount];
// Chooses the addresses for rows 2 and 3 at open: 0 takes the PS/2 set, 1 the ordinary set, 2 asks
// the machine, and other values leave the table as it stands.
uint8_t com34AddressMode = 2;
// Indexed by slot 1 to 8 like PortRegistry; entry 0 is not used.
bool uartSlotInUse[9];

namespace {

constexpr uint16_t kDefaultBase[ComPortCount] = {0x3F8,  0x2F8,  0x3E8,  0x2E8,
                                                 0x4220, 0x4228, 0x5220, 0x5228};
constexpr uint8_t kDefaultIrq[ComPortCount] = {4, 3, 4, 3, 3, 3, 3, 3};
constexpr uint8_t kDefaultVector[ComPortCount] = {0x0C, 0x0B, 0x0C, 0x0B, 0x0B, 0x0B, 0x0B, 0x0B};

using namespace pc::uart_regs;

// The transmitter-empty interrupt is left out while nothing can be sent and added by SendNextByte
// when a byte goes out.
constexpr uint8_t kIerIdle = kIerRxData | kIerLineStatus | kIerModemStatus;  // 0Dh
constexpr uint8_t kIerSending = kIerIdle | kIerThre;                         // 0Fh
// Reading the modem status register clears its change bits in the chip, so the handler carries
// these three over in the record until somebody clears them there.
constexpr uint8_t kMsrKeptChanges = kMsrDcts | kMsrDdsr | kMsrDdcd;
// A value the scratch register keeps and a floating bus does not give back.
constexpr uint8_t kScratchProbe = 0xF0;

// swFlow bits.
constexpr uint8_t kSwSendXoff = 0x01;  // receive side: tell the peer to stop
constexpr uint8_t kSwObeyXoff = 0x02;  // transmit side: stop when told

// SetHardwareFlow's flowOptions bits.
constexpr uint16_t kFlowDtr = 0x01, kFlowRts = 0x02, kFlowDsr = 0x04, kFlowCts = 0x08;
constexpr uint16_t kFlowDtrLow = 0x10, kFlowRtsLow = 0x20, kFlowDsrLow = 0x40, kFlowCtsLow = 0x80;

constexpr uint16_t kPicMasterCommand = pc::pic_regs::kMasterCommand;
constexpr uint16_t kPicMasterMask = pc::pic_regs::kMasterMask;
constexpr uint16_t kPicSlaveCommand = pc::pic_regs::kSlaveCommand;
constexpr uint16_t kPicSlaveMask = pc::pic_regs::kSlaveMask;
constexpr uint8_t kNonSpecificEoi = pc::pic_regs::kNonSpecificEoi;
constexpr uint8_t kCascadeBit = pc::pic_regs::kCascadeBit;

constexpr uint32_t kUartClock = kDivisorClock;
// Bounds the wait in UartGetLine, so that a transmitter that never runs empty cannot hold up the
// call for ever.
constexpr uint16_t kTemtPolls = 30000;

// None, Odd, Even, Mark, Space.
constexpr uint8_t kParityCode[5] = {0, kLcrParityEnable, kLcrParityEnable | kLcrEvenParity,
                                    kLcrParityEnable | kLcrStickParity,
                                    kLcrParityEnable | kLcrEvenParity | kLcrStickParity};
// LCR bits 3-5 back to the parity number.
constexpr uint8_t kParityFromLcr[8] = {0, 1, 0, 2, 0, 3, 0, 4};

rt::ExitProcedure savedExitProc = nullptr;

uint8_t In(uint16_t base, uint16_t reg) {
  return pc::PortIn(uint16_t(base + reg));
}
void Out(uint16_t base, uint16_t reg, uint8_t v) {
  pc::PortOut(uint16_t(base + reg), v);
}

// Steps a ring pointer and wraps it. The end lies one past the last byte, so reaching it already
// means going back to start. Linear addresses are compared because different segment and offset
// pairs can name the same byte.
pc::FarPtr Advance(pc::FarPtr p, pc::FarPtr start, pc::FarPtr end) {
  p = p + 1;
  return p.Linear() >= end.Linear() ? start : p;
}

// Reading these registers is what acknowledges the chip's pending conditions. The line and modem
// status are kept in the record; a waiting received byte is thrown away.
void ClearPending(PortRecord* r) {
  r->lineStatus = In(r->base, uartLsr);
  r->modemStatus = In(r->base, uartMsr);
  In(r->base, uartRbr);
  In(r->base, uartIir);
}

// Does the same reads as ClearPending but leaves the record untouched, for a port that is being
// shut down.
void ReadPending(uint16_t base) {
  In(base, uartLsr);
  In(base, uartMsr);
  In(base, uartRbr);
  In(base, uartIir);
}

// Looks for bits that a real UART holds at zero; an empty bus address usually reads as all ones
// and fails at once. The last test checks that the interrupt enable register really stores a
// written 0, and then puts the old value back.
bool UartPresent(uint16_t base) {
  if (In(base, uartIer) & ~kIerImplemented) return false;
  if (In(base, uartIir) & kIirAlwaysZero) return false;
  if (In(base, uartMcr) & ~kMcrImplemented) return false;
  uint8_t oldIer = In(base, uartIer);
  Out(base, uartIer, 0);
  bool keepsZero = In(base, uartIer) == 0;
  Out(base, uartIer, oldIer);
  return keepsZero;
}

void PollLsr(uint16_t base, uint8_t bit) {
  // A present UART always comes round to this; the wait has no limit by design.
  while (!(In(base, uartLsr) & bit)) {
  }
}

// Sends a byte past the queue, waiting until the holding register is free. Flow characters use it
// so that they overtake queued data.
void SendImmediate(ComPort port, uint8_t c) {
  PortRecord* r = Rec(port);
  // With the transmit interrupt enabled, the handler will set txIdle again once this byte has left
  // the holding register. With it disabled nobody would, and the port would look busy for ever.
  if (r->txIntEnabled) r->txIdle = false;
  PollLsr(r->base, kLsrThre);
  Out(r->base, uartThr, c);
}

// Moves one byte from the transmit ring to the chip, or notes in txHold why it may not go. The
// caller makes sure that txCount is not 0 and that interrupts are off or the handler is running.
void SendNextByte(ComPort port) {
  PortRecord* r = Rec(port);
  // The XOR marks lines that differ from their go level, and the mask keeps the watched ones. With
  // CTS watched and its go level high, a low CTS leaves a bit standing and the byte stays queued.
  if (((r->modemStatus ^ r->hwTxLevels) & r->hwTxMask) != 0) {
    r->txHold = txHeldByLines;
    return;
  }
  if ((r->swFlow & kSwObeyXoff) && r->txHeldByXoff) {
    r->txHold = txHeldByPeerXoff;
    return;
  }
  // Enabled before the byte is written, so that the interrupt for the emptied register fetches the
  // next byte. Setting txIntEnabled here also makes SendImmediate clear txIdle.
  Out(r->base, uartIer, kIerSending);
  r->txIntEnabled = true;
  uint8_t c = *pc::Mem(r->txTail);
  SendImmediate(port, c);
  r = Rec(port);
  // Clears an earlier hold reason; the handler goes on sending only while this says txSending.
  r->txHold = txSending;
  r->txCount = uint16_t(r->txCount - 1);
  r->txTail = Advance(r->txTail, r->txBuffer, r->txEnd);
}

// Takes received bytes from the chip into the ring. With FIFOs on, it goes on until the chip has
// no more data; otherwise it handles exactly one byte.
void ReceiveStep(ComPort port, uint8_t iir) {
  PortRecord* r = Rec(port);
  for (;;) {
    uint8_t c = In(r->base, uartRbr);
    bool store = true;
    // Flow characters are acted on and swallowed, so the program never sees them while XOFF is
    // obeyed.
    if (r->swFlow & kSwObeyXoff) {
      if (c == r->xoffChar) {
        r->txHeldByXoff = true;
        store = false;
      } else if (c == r->xonChar) {
        r->txHeldByXoff = false;
        // The transmit interrupt may have been switched off during the hold, so sending has to be
        // started again here.
        if (r->txCount != 0) SendNextByte(port);
        store = false;
      }
    }
    if (store) {
      // Both flow checks use the count before this byte is stored. The xoffSent and rxHeld flags
      // make sure the peer is stopped once and not again for each further byte.
      if ((r->swFlow & kSwSendXoff) && r->rxCount >= r->swStopAt && !r->xoffSent) {
        r->xoffSent = true;
        SendImmediate(port, r->xoffChar);
      }
      if ((r->hwRxMask & (kMcrDtr | kMcrRts)) && r->rxCount >= r->hwStopAt && !r->rxHeld) {
        // Flips the flow lines from go to stop. UartGetByte flips them back with the same XOR, so
        // rxHeld must change along with the lines or the two would get out of step.
        r->modemControl ^= r->hwRxMask;
        r->rxHeld = true;
        Out(r->base, uartMcr, r->modemControl);
      }
      // A full ring drops the new byte and keeps the old ones. The loss is counted and reported by
      // a later UartGetByte.
      if (r->rxCount < r->rxSize) {
        *pc::Mem(r->rxHead) = c;
        r->rxCount = uint16_t(r->rxCount + 1);
        r->rxHead = Advance(r->rxHead, r->rxBuffer, r->rxEnd);
      } else {
        // Stops at FFFFh: a count that wrapped to 0 would report no loss at all.
        if (r->rxOverflow != 0xFFFF) r->rxOverflow = uint16_t(r->rxOverflow + 1);
      }
    }
    if (!(iir & kIirFifoMask)) return;
    uint8_t lsr = In(r->base, uartLsr);
    // Reading the line status clears its error bits in the chip, so they are gathered with OR
    // until UartGetByte reports them.
    r->lineStatus |= lsr;
    if (!(lsr & kLsrDataReady)) return;
  }
}

// The common interrupt handler. One interrupt may stand for several conditions, so it asks the
// chip again after each one until none is pending. The slot number doubles as the index into
// PortRegistry.
void ServiceUart(uint8_t slot) {
  ComPort port = PortRegistry[slot];
  if (port.IsNil()) {
    // Nothing of ours behind the slot; at least let the controller go on.
    pc::PortOut(kPicMasterCommand, kNonSpecificEoi);
    return;
  }
  PortRecord* r = Rec(port);
  uint16_t base = r->base;
  uint8_t iir = In(base, uartIir);
  // Bounded only against a chip that never clears; a working one ends far earlier.
  for (int guard = 0; !(iir & kIirNonePending) && guard < 4096; ++guard) {
    uint8_t id = uint8_t(iir & kIirIdMask);
    // A FIFO time-out means that bytes are waiting below the trigger level; it is served just like
    // received data.
    switch (id == kIirRxTimeout ? kIirRxData : id) {
      case kIirLineStatus:
        r->lineStatus |= In(base, uartLsr);
        break;
      case kIirRxData:
        ReceiveStep(port, iir);
        break;
      case kIirThre:
        r->txIdle = true;
        r->lineStatus |= In(base, uartLsr);
        // If the queue is empty or held, the transmit interrupt is switched off. Sending then
        // resumes from UartPutByte, an XON or a change of the modem lines.
        if (r->txCount != 0 && r->txHold == txSending) {
          SendNextByte(port);
        } else {
          Out(base, uartIer, kIerIdle);
          r->txIntEnabled = false;
        }
        break;
      default:
        // The levels come fresh from the chip, while change bits noted earlier survive until they
        // are cleared in the record.
        r->modemStatus = uint8_t(In(base, uartMsr) | (r->modemStatus & kMsrKeptChanges));
        // A line may just have gone back to its go level. SendNextByte checks that itself and
        // holds again if not.
        if (r->txCount != 0) SendNextByte(port);
        break;
    }
    iir = In(base, uartIir);
  }
  // An interrupt from the second controller reaches the processor through the first, so both need
  // an end-of-interrupt.
  if (r->options & optSlavePic) pc::PortOut(kPicSlaveCommand, kNonSpecificEoi);
  pc::PortOut(kPicMasterCommand, kNonSpecificEoi);
  if (!r->is8250B) {
    // The controller sees edges: dropping and restoring the enables makes a condition
    // that arose while we were here raise the line once more.
    uint8_t ier = In(base, uartIer);
    Out(base, uartIer, 0);
    Out(base, uartIer, ier);
  }
}

// An interrupt routine gets no argument that names its port, so each slot has its own entry with
// the number built in.
template <uint8_t Slot>
void UartInterruptEntryOf(pc::Registers&) {
  ServiceUart(Slot);
}

constexpr pc::Routine kEntries[9] = {
    nullptr,
    UartInterruptEntryOf<1>,
    UartInterruptEntryOf<2>,
    UartInterruptEntryOf<3>,
    UartInterruptEntryOf<4>,
    UartInterruptEntryOf<5>,
    UartInterruptEntryOf<6>,
    UartInterruptEntryOf<7>,
    UartInterruptEntryOf<8>,
};

// Settles both rows together, whichever of the two is being opened. Mode 3, set by
// UartSetPortResources, falls through to the default and so protects addresses chosen by the
// program.
void ApplyCom34Mode(uint8_t comNumber) {
  if (comNumber != 2 && comNumber != 3) return;
  bool ps2;
  switch (com34AddressMode) {
    case 0:
      ps2 = true;
      break;
    case 1:
      ps2 = false;
      break;
    case 2:
      ps2 = IsPs2Machine();
      break;
    default:
      return;
  }
  if (ps2) {
    comBase[2] = 0x3220;
    comIrq[2] = 3;
    comVector[2] = 0x0B;
    comBase[3] = 0x3228;
    comIrq[3] = 3;
    comVector[3] = 0x0B;
  } else {
    comBase[2] = 0x3E8;
    comIrq[2] = 4;
    comVector[2] = 0x0C;
    comBase[3] = 0x2E8;
    comIrq[3] = 3;
    comVector[3] = 0x0B;
  }
}

// What SaveUartState finds at a base address.
UartState ReadUartState(uint16_t base, uint8_t fallbackVector) {
  UartState s;
  s.ier = In(base, uartIer);
  s.mcr = In(base, uartMcr);
  s.lcr = In(base, uartLcr);
  // With DLAB set, the divisor latches replace the data and interrupt enable registers. A handler
  // running in between would read a divisor byte as received data, hence no interrupts until the
  // LCR is back.
  bool was = pc::DisableInterrupts();
  Out(base, uartLcr, uint8_t(s.lcr | kLcrDlab));
  s.dll = In(base, uartDll);
  s.dlm = In(base, uartDlm);
  Out(base, uartLcr, s.lcr);
  pc::RestoreInterrupts(was);
  // The interrupt identification is kept only for a 16550A, where its FIFO bits tell
  // UartRestoreUartState whether the FIFO was on.
  if (DetectUartType(base, false) == uart16550A) {
    s.iir = In(base, uartIir);
    s.iirValid = 1;
  }
  // The vector is looked up by base address; the fallback serves a base that is in no table row.
  uint8_t vector = fallbackVector;
  for (uint8_t i = 0; i < ComPortCount; ++i) {
    if (comBase[i] == base) {
      vector = comVector[i];
      break;
    }
  }
  s.vector = pc::GetVector(vector);
  return s;
}

// The buffer addresses and sizes live in the record, so they are copied out first and the record
// is freed last.
void FreePortMemory(ComPort& port) {
  PortRecord* r = Rec(port);
  pc::FarPtr rx = r->rxBuffer, tx = r->txBuffer;
  uint16_t rxSize = r->rxSize, txSize = r->txSize;
  FreeMemChecked(rx, rxSize);
  FreeMemChecked(tx, txSize);
  FreeMemChecked(port, sizeof(PortRecord));
}

// Makes both the handler slot and the registry position available again. The range checks keep a
// record with a bad index from writing outside the tables.
void ReleasePosition(const PortRecord* r) {
  uint8_t pos = r->registryIndex;
  uint8_t slot = r->uartSlot;
  if (slot >= 1 && slot <= 8) uartSlotInUse[slot] = false;
  if (pos >= 1 && pos <= PortRegistrySize) PortRegistry[pos] = pc::kNil;
}

// An open undone before it was ever used: the vector back, the slot and the memory free.
void DiscardOpenedPort(ComPort& port) {
  UartDeactivatePort(port, true);
  // Reads the record, so it has to come before the memory is freed.
  ReleasePosition(Rec(port));
  FreePortMemory(port);
  port = pc::kNil;
}

// Only unhooks itself from the exit chain by putting the previous procedure back.
void UartExitProc() {
  rt::ExitProc = savedExitProc;
}

}  // namespace

rt::CountedString UartTypeName(UartType type) {
  switch (type) {
    case uart8250B:
      return "8250B";
    case uart16450:
      return "8250A/16450";
    case uart16550:
      return "16550";
    case uart16550A:
      return "16550A";
    default:
      return "No UART";
  }
}

// Tells the chips apart by what they lack: the 8250B has no scratch register, the 16450 has no
// FIFO, and the two 16550 kinds show different FIFO bits. It writes to the chip, and without
// presenceTests it takes for granted that a UART is there.
UartType DetectUartType(uint16_t base, bool presenceTests) {
  if (presenceTests && !UartPresent(base)) return uartNone;
  uint8_t scr = In(base, uartScr);
  Out(base, uartScr, kScratchProbe);
  if (In(base, uartScr) != kScratchProbe) return uart8250B;
  Out(base, uartScr, scr);
  uint8_t before = In(base, uartIir);
  Out(base, uartFcr, kFcrEnable | kFcrTrigger14);
  uint8_t after = In(base, uartIir);
  // A FIFO that was not running before the test is switched off again; one that was running stays
  // on.
  if ((before & kIirFifoMask) != kIirFifoMask) {
    Out(base, uartFcr, kFcrEnable);
    Out(base, uartFcr, 0);
  }
  switch (after & kIirFifoMask) {
    case kIirFifo16550:
      return uart16550;
    case kIirFifo16550A:
      return uart16550A;
    default:
      return uart16450;  // 01b is no chip we know: treated as FIFO-less
  }
}

// Picks the highest trigger that does not exceed level: 8 to 13 give a trigger of 8 bytes, 14 and
// above give 14, and anything below 4 gives 1.
void SetUartFifo(uint16_t base, bool enable, uint8_t level) {
  Out(base, uartFcr, kFcrEnable);
  if (!enable) {
    Out(base, uartFcr, 0);
    return;
  }
  uint8_t trigger = level < 4    ? kFcrTrigger1
                    : level < 8  ? kFcrTrigger4
                    : level < 14 ? kFcrTrigger8
                                 : kFcrTrigger14;
  Out(base, uartFcr, uint8_t(kFcrEnable | trigger));
}

bool UartFifoEnabled(uint16_t base) {
  return (In(base, uartIir) & kIirFifoMask) == kIirFifoMask;
}

// Goes by the BIOS model byte first and then by the configuration table that INT 15h, function
// C0h, points to.
bool IsPs2Machine() {
  uint8_t model = pc::PeekB(0xF000, 0xFFFE);
  if (model > 0xFC) return false;
  pc::Registers r;
  r.ah = 0xC0;
  // Zeroed beforehand, so that a BIOS that returns no table can be told by ES:BX still being 0:0.
  r.es = 0;
  r.bx = 0;
  pc::Intr(0x15, r);
  if ((r.flags & pc::kFlagCarry) || (r.es == 0 && r.bx == 0)) return false;
  uint8_t cfgModel = pc::PeekB(r.es, uint16_t(r.bx + 2));
  uint8_t submodel = pc::PeekB(r.es, uint16_t(r.bx + 3));
  if (submodel & 0x80) return false;
  if (cfgModel < 0xFC) return true;
  // Model FCh is shared by AT and PS/2 machines, so there the submodel decides: 3 and below count
  // as no PS/2.
  return cfgModel == 0xFC && submodel > 3;
}

// ---- Open and close ----

void UartOpenPort(ComPort& port, uint8_t comNumber, uint16_t rxSize, uint16_t txSize) {
  // Allocates first, then checks the chip, and changes the chip's settings only after a registry
  // position has been found. On failure port stays nil and LastPortError holds a plain code; no
  // error is reported through the driver table.
  LastPortError = 0;
  port = pc::kNil;
  if (!InRange(rxSize, 10, 65521) || !InRange(txSize, 10, 65521)) {
    LastPortError = errBadBufferSize;
    return;
  }
  if (comNumber >= ComPortCount) {
    // There is no table row, hence no UART to be found.
    LastPortError = errNoUart;
    return;
  }
  pc::FarPtr rec, rx, tx;
  if (!GetMemChecked(rec, sizeof(PortRecord)) || !GetMemChecked(rx, rxSize) ||
      !GetMemChecked(tx, txSize)) {
    FreeMemChecked(tx, txSize);
    FreeMemChecked(rx, rxSize);
    FreeMemChecked(rec, sizeof(PortRecord));
    LastPortError = errNoMemory;
    return;
  }
  // Shared way out for failures after the allocation. The code is set last, so nothing done while
  // freeing can replace it.
  auto fail = [&](uint16_t code) {
    FreeMemChecked(tx, txSize);
    FreeMemChecked(rx, rxSize);
    FreeMemChecked(rec, sizeof(PortRecord));
    LastPortError = code;
  };
  ApplyCom34Mode(comNumber);
  uint16_t base = comBase[comNumber];
  uint8_t vector = comVector[comNumber];
  if (!UartPresent(base)) return fail(errNoUart);
  // Taken before the port's own settings reach the chip, because closing restores from it.
  UartState saved = ReadUartState(base, vector);
  uint8_t pos = 0;
  // The position must be free in both tables, since one number serves as registry index and as
  // handler slot. ServiceUart relies on the two being equal.
  for (uint8_t i = 1; i <= 8 && !pos; ++i)
    if (PortRegistry[i].IsNil() && !uartSlotInUse[i]) pos = i;
  if (!pos) return fail(errNoFreePosition);

  PortRecord* r = Rec(rec);
  *r = PortRecord{};
  r->base = base;
  r->options = DefaultPortOptions;
  r->rxSize = rxSize;
  r->txSize = txSize;
  r->rxBuffer = r->rxHead = r->rxTail = rx;
  r->rxEnd = rx + rxSize;
  r->txBuffer = r->txHead = r->txTail = tx;
  r->txEnd = tx + txSize;
  r->comNumber = comNumber;
  r->vector = vector;
  r->registryIndex = pos;
  r->uartSlot = pos;
  r->xonChar = 0x11;
  r->xoffChar = 0x13;
  r->txIdle = true;
  r->peekAhead = true;
  r->closeProc = PortProcAddress<ClosePortProc>(UartClosePort);
  r->savedState = saved;
  uartSlotInUse[pos] = true;
  r->is8250B = DetectUartType(base, false) == uart8250B;
  int32_t baud;
  uint8_t parity, dataBits, stopBits;
  // Called for its effect on the record, which takes over the speed and format the chip is running
  // with. The local results are not needed.
  UartGetLine(rec, baud, parity, dataBits, stopBits, true);
  r = Rec(rec);
  r->lineControl = 0;
  // Set, like the IRQ below, before UartDeactivatePort, which writes the modem control value back
  // and masks that IRQ. DTR and RTS thus stay as they were found.
  r->modemControl = In(base, uartMcr);
  r->irq = comIrq[comNumber];
  // Registered before its interrupts are live, so the handler always finds it.
  PortRegistry[pos] = rec;
  // Starts from a quiet chip: interrupts off and old conditions read away before the new vector
  // goes in.
  UartDeactivatePort(rec, false);
  UartActivatePort(rec, true);
  LastPortError = 0;
  port = rec;
}

void UartOpenPortSet(ComPort& port, uint8_t comNumber, int32_t baud, uint8_t parity,
                     uint8_t dataBits, uint8_t stopBits, uint16_t rxSize, uint16_t txSize,
                     uint16_t options) {
  OpenPortWithLine(port, comNumber, baud, parity, dataBits, stopBits, rxSize, txSize, options,
                   UartOpenPort, UartSetLine, DiscardOpenedPort);
  // Must be tested before the modem lines are set, because UartSetModemLines clears LastPortError.
  if (LastPortError != 0) return;
  bool raise = (options & optRaiseLinesAtOpen) != 0;
  UartSetModemLines(port, raise, raise);
}

// A nil port is accepted and does nothing, so closing twice through the same variable is harmless.
// The chip is silenced first, then the vector is given back, and only then does the record go.
void UartClosePort(ComPort& port) {
  LastPortError = 0;
  if (port.IsNil()) return;
  ComPort p = port;
  UartDeactivatePort(p, false);
  PortRecord* r = Rec(p);
  if (r->options & optRestoreUart) {
    // Restoring the full state also puts the old vector back; the other branch restores the vector
    // alone and keeps OUT2 off.
    UartState s = r->savedState;
    UartRestoreUartState(p, s);
  } else {
    pc::SetVector(r->vector, r->savedState.vector);
    r->modemControl &= uint8_t(~kMcrOut2);
    Out(r->base, uartMcr, r->modemControl);
  }
  r = Rec(p);
  // Comes after the restore, so dropped lines win over the modem control value just put back.
  if (r->options & optDropLinesAtClose) Out(r->base, uartMcr, 0);
  ReadPending(r->base);
  r = Rec(p);
  ReleasePosition(r);
  FreePortMemory(p);
  port = pc::kNil;
  LastPortError = 0;
}

// A 0 leaves that resource alone. Giving only an IRQ or only a vector derives the other by the
// PC's usual mapping: IRQ 4 goes with vector 0Ch and IRQ 9 with 71h. A comNumber outside the table
// is ignored without an error.
void UartSetPortResources(uint8_t comNumber, uint16_t base, uint8_t irq, uint8_t vector) {
  LastPortError = 0;
  if (comNumber >= ComPortCount) return;
  if (base != 0) comBase[comNumber] = base;
  if (irq != 0) {
    comIrq[comNumber] = irq;
    if (vector == 0) comVector[comNumber] = uint8_t(irq < 8 ? irq + 0x08 : irq + 0x68);
  }
  if (vector != 0) {
    comVector[comNumber] = vector;
    if (irq == 0) comIrq[comNumber] = uint8_t(vector <= 0x0F ? vector - 0x08 : vector - 0x68);
  }
  // Keeps ApplyCom34Mode from overwriting these values at the next open.
  if (comNumber == 2 || comNumber == 3) com34AddressMode = 3;
}

// ---- Activation ----

void UartActivatePort(ComPort port, bool installVector) {
  bool was = pc::DisableInterrupts();
  PortRecord* r = Rec(port);
  uint16_t base = r->base;
  r->ierShadow = kIerIdle;
  Out(base, uartIer, 0);
  Out(base, uartIer, kIerIdle);
  ClearPending(r);
  r->irq = comIrq[r->comNumber];
  uint8_t irq = r->irq;
  // The entry is chosen by slot, which leads ServiceUart to this record.
  if (installVector) pc::SetVector(r->vector, pc::ProgramRoutine(kEntries[r->uartSlot]));
  if (irq < 8) {
    r->options &= uint16_t(~optSlavePic);
    uint8_t mask = pc::PortIn(kPicMasterMask);
    pc::PortOut(kPicMasterMask, uint8_t(mask & ~(1u << irq)));
  } else if (irq < 16) {
    r->options |= optSlavePic;
    uint8_t mask = pc::PortIn(kPicSlaveMask);
    pc::PortOut(kPicSlaveMask, uint8_t(mask & ~(1u << (irq - 8))));
    // The second controller reports through one input of the first, so that cascade input has to
    // be unmasked as well.
    mask = pc::PortIn(kPicMasterMask);
    pc::PortOut(kPicMasterMask, uint8_t(mask & ~kCascadeBit));
  }
  // IRQs above 15 have no controller we know; the chip is set up but not unmasked.
  r->modemControl = uint8_t(In(base, uartMcr) | kMcrOut2);
  Out(base, uartMcr, r->modemControl);
  r->txIdle = true;
  r->txIntEnabled = false;
  pc::RestoreInterrupts(was);
}

// Stops interrupts at the chip and at the controller. Going by r->irq and not by the table, it
// masks the IRQ that was activated even if the resources were changed since. The cascade input
// stays open for other devices.
void UartDeactivatePort(ComPort port, bool restoreVector) {
  bool was = pc::DisableInterrupts();
  PortRecord* r = Rec(port);
  uint16_t base = r->base;
  r->modemControl &= uint8_t(~kMcrOut2);
  Out(base, uartMcr, r->modemControl);
  Out(base, uartIer, 0);
  ReadPending(base);
  uint8_t irq = r->irq;
  if (irq < 8) {
    pc::PortOut(kPicMasterMask, uint8_t(pc::PortIn(kPicMasterMask) | (1u << irq)));
  } else if (irq < 16) {
    pc::PortOut(kPicSlaveMask, uint8_t(pc::PortIn(kPicSlaveMask) | (1u << (irq - 8))));
  }
  // The vector goes back only after its IRQ is masked, so the old handler is not called for this
  // port.
  if (restoreVector) pc::SetVector(r->vector, r->savedState.vector);
  pc::RestoreInterrupts(was);
}

void UartSaveUartState(ComPort port, UartState& state) {
  PortRecord* r = Rec(port);
  state = ReadUartState(r->base, r->vector);
}

// Puts back the enables, modem lines, divisor, line format and vector, and finally reads away
// whatever became pending meanwhile.
void UartRestoreUartState(ComPort port, UartState& state) {
  PortRecord* r = Rec(port);
  uint16_t base = r->base;
  UartState s = state;
  Out(base, uartIer, s.ier);
  Out(base, uartMcr, s.mcr);
  bool was = pc::DisableInterrupts();
  Out(base, uartLcr, uint8_t(s.lcr | kLcrDlab));
  Out(base, uartDll, s.dll);
  Out(base, uartDlm, s.dlm);
  Out(base, uartLcr, s.lcr);
  pc::RestoreInterrupts(was);
  if (DetectUartType(base, false) == uart16550A) {
    // Only the on or off state was saved, so a FIFO that was on comes back with a trigger of 8
    // bytes.
    bool fifoWasOn = s.iirValid && (s.iir & kIirFifoMask) == kIirFifoMask;
    SetUartFifo(base, fifoWasOn, 8);
  }
  for (uint8_t i = 0; i < ComPortCount; ++i)
    if (comBase[i] == base) pc::SetVector(comVector[i], s.vector);
  ClearPending(Rec(port));
}

// ---- Line settings and modem lines ----

void UartSetLine(ComPort port, int32_t baud, uint8_t parity, uint8_t dataBits, uint8_t stopBits) {
  LastPortError = 0;
  PortRecord* r = Rec(port);
  uint16_t base = r->base;
  if (baud != 0) {
    if (baud < 10 || baud > int32_t(kUartClock)) {
      portDriver.ReportError(port, errBadBaud);
      return;
    }
    // Division drops the remainder, so the real speed may lie slightly above the one asked for.
    // The record keeps the requested number.
    uint16_t divisor = uint16_t(kUartClock / uint32_t(baud));
    bool was = pc::DisableInterrupts();
    Out(base, uartLcr, kLcrDlab);
    Out(base, uartDll, uint8_t(divisor));
    Out(base, uartDlm, uint8_t(divisor >> 8));
    // Takes DLAB away again before interrupts return; the new format follows below.
    Out(base, uartLcr, Rec(port)->lineControl);
    pc::RestoreInterrupts(was);
    Rec(port)->baud = baud;
  }
  r = Rec(port);
  // The word length is coded as bits minus 5, so 8 data bits become 3. A parity number above 4 is
  // treated as none.
  uint8_t lcr = uint8_t((stopBits == 2 ? kLcrTwoStop : 0) | ((dataBits - 5) & kLcrWordLengthMask) |
                        kParityCode[parity < 5 ? parity : 0]);
  r->lineControl = lcr;
  Out(base, uartLcr, lcr);
  r = Rec(port);
  r->parity = parity;
  r->dataBits = dataBits;
  r->stopBits = stopBits;
  // After a change of speed, what the receiver holds may be garbled, so it is read away.
  if (baud != 0) ClearPending(r);
}

// Answers from the record, which fromHardware first brings up to date from the chip.
void UartGetLine(ComPort port, int32_t& baud, uint8_t& parity, uint8_t& dataBits, uint8_t& stopBits,
                 bool fromHardware) {
  LastPortError = 0;
  PortRecord* r = Rec(port);
  if (fromHardware) {
    uint16_t base = r->base;
    bool was = pc::DisableInterrupts();
    // Gives a byte still on its way out time to finish before the line control register is
    // touched.
    for (uint16_t i = 0; i < kTemtPolls && !(In(base, uartLsr) & kLsrTemt); ++i) {
    }
    uint8_t lcr = In(base, uartLcr);
    Out(base, uartLcr, uint8_t(lcr | kLcrDlab));
    uint8_t dll = In(base, uartDll);
    uint8_t dlm = In(base, uartDlm);
    Out(base, uartLcr, lcr);
    pc::RestoreInterrupts(was);
    uint16_t divisor = uint16_t(dlm * 256 + dll);
    r = Rec(port);
    // A divisor of 0 would make the division fail, so it is shown as the highest speed instead.
    r->baud = int32_t(divisor == 0 ? kUartClock : kUartClock / divisor);
    r->dataBits = uint8_t((lcr & kLcrWordLengthMask) + 5);
    r->stopBits = (lcr & kLcrTwoStop) ? 2 : 1;
    r->parity = kParityFromLcr[(lcr & kLcrParityMask) >> 3];
  }
  baud = r->baud;
  parity = r->parity;
  dataBits = r->dataBits;
  stopBits = r->stopBits;
}

void UartSetModemLines(ComPort port, bool dtr, bool rts) {
  LastPortError = 0;
  PortRecord* r = Rec(port);
  // Built from nothing and not from the old value, so OUT2 must be included each time or
  // interrupts would stop.
  r->modemControl = uint8_t(kMcrOut2 | (dtr ? kMcrDtr : 0) | (rts ? kMcrRts : 0));
  Out(r->base, uartMcr, r->modemControl);
}

void UartGetModemLines(ComPort port, bool& dtr, bool& rts) {
  LastPortError = 0;
  PortRecord* r = Rec(port);
  uint8_t mcr = In(r->base, uartMcr);
  r = Rec(port);
  r->modemControl = mcr;
  dtr = (mcr & kMcrDtr) != 0;
  rts = (mcr & kMcrRts) != 0;
}

uint8_t UartLineStatus(ComPort port) {
  PortRecord* r = Rec(port);
  uint8_t lsr = In(r->base, uartLsr);
  Rec(port)->lineStatus = lsr;
  return lsr;
}

// Returns the copy in the record without touching the chip, since a direct read would clear change
// bits the handler has yet to see.
uint8_t UartModemStatus(ComPort port) {
  return Rec(port)->modemStatus;
}

// ---- Transmitting ----

bool UartTransmitReady(ComPort port) {
  PortRecord* r = Rec(port);
  return r->txCount < r->txSize;
}

void UartStartTransmit(ComPort port) {
  // With nothing queued there is nothing to start; sending would take a stale byte.
  if (Rec(port)->txIdle && Rec(port)->txCount != 0) SendNextByte(port);
}

void UartPutByte(ComPort port, uint8_t c) {
  LastPortError = 0;
  PortRecord* r = Rec(port);
  if (r->txCount >= r->txSize) {
    portDriver.ReportError(port, uint16_t(errBufferFull + errReported));
    return;
  }
  // Storing the byte, counting it and starting the sender belong together: an interrupt in between
  // could find the count and the pointers disagreeing.
  bool was = pc::DisableInterrupts();
  r = Rec(port);
  *pc::Mem(r->txHead) = c;
  r->txCount = uint16_t(r->txCount + 1);
  r->txHead = Advance(r->txHead, r->txBuffer, r->txEnd);
  UartStartTransmit(port);
  pc::RestoreInterrupts(was);
}

// Uses a zero byte as the clock for the break. Once that byte has moved on to the shift register
// the break bit is set, and it is taken away when the transmitter runs empty. Interrupts are off
// throughout, so the handler cannot slip data in.
void UartSendBreak(ComPort port) {
  LastPortError = 0;
  PortRecord* r = Rec(port);
  uint16_t base = r->base;
  uint8_t lcr = In(base, uartLcr);
  bool was = pc::DisableInterrupts();
  PollLsr(base, kLsrThre);
  Out(base, uartThr, 0);
  PollLsr(base, kLsrThre);
  Out(base, uartLcr, uint8_t(lcr | kLcrBreak));
  PollLsr(base, kLsrTemt);
  Out(base, uartLcr, lcr);
  pc::RestoreInterrupts(was);
}

// ---- Receiving ----

bool UartCharReady(ComPort port) {
  return Rec(port)->rxCount > 0;
}

void UartGetByte(ComPort port, uint8_t& c) {
  LastPortError = 0;
  PortRecord* r = Rec(port);
  if (r->rxCount == 0) {
    c = 0xFF;
    portDriver.ReportError(port, uint16_t(errNoData + errReported));
    // Callers find the plain code here after the report, not the one with errReported added.
    LastPortError = errNoData;
    return;
  }
  // The byte is delivered even when an error is reported below, so c is valid for every code
  // except errNoData.
  c = *pc::Mem(r->rxTail);
  r->rxTail = Advance(r->rxTail, r->rxBuffer, r->rxEnd);
  {
    // A single decrement with respect to the handler.
    bool was = pc::DisableInterrupts();
    r->rxCount = uint16_t(r->rxCount - 1);
    pc::RestoreInterrupts(was);
  }
  r = Rec(port);
  uint16_t code = 0;
  uint8_t ls = r->lineStatus;
  // Only one error is reported per call, overrun before parity before framing. All three bits are
  // cleared together.
  if (ls & kLsrOverrun)
    code = errOverrun;
  else if (ls & kLsrParity)
    code = errParity;
  else if (ls & kLsrFraming)
    code = errFraming;
  if (code) {
    r->lineStatus &= uint8_t(~(kLsrOverrun | kLsrParity | kLsrFraming));
  } else if (r->rxOverflow > 0) {
    code = errBufferFull;
    r->rxOverflow = 0;
  }
  if (code) portDriver.ReportError(port, uint16_t(code + errReported));
  r = Rec(port);
  // Resuming below a lower mark than the one that stopped the peer keeps the lines from toggling
  // with every byte.
  if (r->hwRxMask != 0 && r->rxHeld && r->rxCount < r->hwResumeAt) {
    r->modemControl ^= r->hwRxMask;
    Out(r->base, uartMcr, r->modemControl);
    Rec(port)->rxHeld = false;
  }
  r = Rec(port);
  if (r->swFlow != 0 && r->xoffSent && r->rxCount < r->swResumeAt) {
    r->xoffSent = false;
    bool was = pc::DisableInterrupts();
    SendImmediate(port, Rec(port)->xonChar);
    pc::RestoreInterrupts(was);
  }
}

// Looks at the byte depth places into the queue without removing it; depth 1 is the next one
// UartGetByte would return.
void UartPeekByte(ComPort port, uint8_t& c, uint16_t depth) {
  LastPortError = 0;
  PortRecord* r = Rec(port);
  if (depth == 0) {
    // Depth counts from 1; 0 asks for nothing that exists.
    portDriver.ReportError(port, errBadArgument);
    return;
  }
  if (r->rxCount < depth) {
    c = 0xFF;
    portDriver.ReportError(port, uint16_t(errNoData + errReported));
    LastPortError = errNoData;
    return;
  }
  if (depth > r->rxSize) {
    portDriver.ReportError(port, errBadArgument);
    return;
  }
  uint32_t at = r->rxTail.Linear() + (depth - 1);
  uint32_t end = r->rxEnd.Linear();
  // Wraps by the buffer length: in a ring of 100 bytes with the tail at offset 98, depth 5 gives
  // 102 and so offset 2.
  if (at >= end) at -= (end - r->rxBuffer.Linear());
  c = *pc::Mem(at);
}

void UartBufferCounts(ComPort port, uint16_t& rxFree, uint16_t& txFree, uint16_t& rxUsed,
                      uint16_t& txUsed) {
  PortRecord* r = Rec(port);
  rxUsed = r->rxCount;
  txUsed = r->txCount;
  rxFree = uint16_t(r->rxSize - rxUsed);
  txFree = uint16_t(r->txSize - txUsed);
}

// Throws away queued bytes by moving the tail to the head. Flushing the input also lets a stopped
// peer go on, because the program would otherwise have no bytes left to read that could trigger
// it.
void UartFlushBuffers(ComPort port, bool input, bool output) {
  LastPortError = 0;
  if (input) {
    bool was = pc::DisableInterrupts();
    PortRecord* r = Rec(port);
    // What waits in the chip's receive FIFO goes too: it came in while nobody read
    // (a port standing still for a shell) and would otherwise arrive after the flush.
    for (int i = 0; i < 64 && (In(r->base, uartLsr) & kLsrDataReady); ++i) In(r->base, uartRbr);
    r->rxTail = r->rxHead;
    r->rxCount = 0;
    pc::RestoreInterrupts(was);
    r = Rec(port);
    if (r->rxHeld) {
      r->rxHeld = false;
      if (r->hwRxMask & kMcrDtr) {
        uint8_t mc = Rec(port)->modemControl;
        // Sets DTR to its go level and passes RTS as it is; the block below does the reverse. The
        // record is read anew there because this call has changed modemControl.
        UartSetModemLines(port, (Rec(port)->hwRxLevels & kMcrDtr) != 0, (mc & kMcrRts) != 0);
      }
      if (Rec(port)->hwRxMask & kMcrRts) {
        uint8_t mc = Rec(port)->modemControl;
        UartSetModemLines(port, (mc & kMcrDtr) != 0, (Rec(port)->hwRxLevels & kMcrRts) != 0);
      }
    }
    r = Rec(port);
    if (r->swFlow != 0 && r->xoffSent) {
      r->xoffSent = false;
      // The XON goes through the queue here, behind data already waiting, unlike the one
      // UartGetByte sends directly.
      UartPutByte(port, r->xonChar);
    }
  }
  if (output) {
    bool was = pc::DisableInterrupts();
    PortRecord* r = Rec(port);
    r->txTail = r->txHead;
    r->txCount = 0;
    pc::RestoreInterrupts(was);
  }
}

// ---- Flow control ----

void UartSetHardwareFlow(ComPort port, bool enable, uint16_t stopAt, uint16_t resumeAt,
                         uint16_t flowOptions) {
  LastPortError = 0;
  PortRecord* r = Rec(port);
  if (!enable) {
    bool was = pc::DisableInterrupts();
    r = Rec(port);
    // A peer held by our flow lines would stay held for ever: let it go.
    if (r->rxHeld) {
      r->modemControl ^= r->hwRxMask;
      r->rxHeld = false;
      Out(r->base, uartMcr, r->modemControl);
    }
    r = Rec(port);
    r->hwRxMask = 0;
    r->hwTxMask = 0;
    // With the mask cleared nothing will release this hold any more, so sending is restarted here.
    if (r->txHold == txHeldByLines) {
      r->txHold = txSending;
      if (r->txIdle && r->txCount != 0) SendNextByte(port);
    }
    pc::RestoreInterrupts(was);
    return;
  }
  if (flowOptions == 0) {
    portDriver.ReportError(port, errBadArgument);
    return;
  }
  // The thresholds matter only when our own lines stop the peer, so flow control for sending alone
  // accepts any values.
  if ((flowOptions & (kFlowDtr | kFlowRts)) &&
      (!InRange(stopAt, 10, r->rxSize) || !InRange(resumeAt, 10, stopAt))) {
    portDriver.ReportError(port, errFlowThresholds);
    return;
  }
  uint8_t rxMask = 0, rxLevels = 0, txMask = 0, txLevels = 0;
  if (flowOptions & kFlowDtr) {
    rxMask |= kMcrDtr;
    rxLevels |= kMcrDtr;
  }
  if (flowOptions & kFlowRts) {
    rxMask |= kMcrRts;
    rxLevels |= kMcrRts;
  }
  if (flowOptions & kFlowDsr) {
    txMask |= kMsrDsr;
    txLevels |= kMsrDsr;
  }
  if (flowOptions & kFlowCts) {
    txMask |= kMsrCts;
    txLevels |= kMsrCts;
  }
  // A low flag turns the go level round but does not select the line: RTS with its low flag (22h)
  // gives mask 02h and level 0, whereas the low flag alone has no effect.
  if (flowOptions & kFlowDtrLow) rxLevels &= uint8_t(~kMcrDtr);
  if (flowOptions & kFlowRtsLow) rxLevels &= uint8_t(~kMcrRts);
  if (flowOptions & kFlowDsrLow) txLevels &= uint8_t(~kMsrDsr);
  if (flowOptions & kFlowCtsLow) txLevels &= uint8_t(~kMsrCts);
  bool was = pc::DisableInterrupts();
  r = Rec(port);
  r->hwRxMask = rxMask;
  r->hwRxLevels = rxLevels;
  r->hwTxMask = txMask;
  r->hwTxLevels = txLevels;
  r->hwStopAt = stopAt;
  r->hwResumeAt = resumeAt;
  pc::RestoreInterrupts(was);
}

// Sending counts as held only once SendNextByte has tried a byte and met a wrong level, so an idle
// port shows flowOn even if the peer's line says stop.
uint8_t UartHardwareFlowState(ComPort port) {
  PortRecord* r = Rec(port);
  if (r->hwRxMask == 0 && r->hwTxMask == 0) return flowOff;
  bool sendingHeld = r->txHold == txHeldByLines;
  if (r->rxHeld && sendingHeld) return flowBothHeld;
  if (sendingHeld) return flowSendingHeld;
  if (r->rxHeld) return flowReceivingHeld;
  return flowOn;
}

void UartSetSoftwareFlow(ComPort port, bool enable, uint16_t stopAt, uint16_t resumeAt,
                         uint16_t flowOptions) {
  LastPortError = 0;
  PortRecord* r = Rec(port);
  if (!enable) {
    r->swFlow = 0;
    return;
  }
  if ((flowOptions & kSwSendXoff) &&
      (!InRange(stopAt, 10, r->rxSize) || !InRange(resumeAt, 10, stopAt))) {
    portDriver.ReportError(port, errFlowThresholds);
    return;
  }
  bool was = pc::DisableInterrupts();
  r = Rec(port);
  // Only the low byte is kept; bit 0 lets us send XOFF and bit 1 makes us obey it. Both hold flags
  // start afresh with the new setting.
  r->swFlow = uint8_t(flowOptions);
  r->swStopAt = stopAt;
  r->swResumeAt = resumeAt;
  r->txHeldByXoff = false;
  r->xoffSent = false;
  pc::RestoreInterrupts(was);
}

uint8_t UartSoftwareFlowState(ComPort port) {
  PortRecord* r = Rec(port);
  if (r->swFlow == 0) return flowOff;
  if (r->xoffSent && r->txHeldByXoff) return flowBothHeld;
  if (r->xoffSent) return flowReceivingHeld;
  if (r->txHeldByXoff) return flowSendingHeld;
  return flowOn;
}

// With resume set, a sender stopped by an XOFF is let go as though an XON had come.
void UartSetFlowChars(ComPort port, uint8_t xonChar, uint8_t xoffChar, bool resume) {
  LastPortError = 0;
  PortRecord* r = Rec(port);
  if (resume && r->txHeldByXoff) {
    r->txHeldByXoff = false;
    if (r->txCount > 0) {
      bool was = pc::DisableInterrupts();
      UartStartTransmit(port);
      pc::RestoreInterrupts(was);
    }
  }
  // Equal characters are ignored without an error: ReceiveStep tests for XOFF first, so an XON of
  // the same value would never be recognised.
  if (xonChar != xoffChar) {
    r = Rec(port);
    r->xonChar = xonChar;
    r->xoffChar = xoffChar;
  }
}

// ---- The table and start-up ----

pc::FarPtr UartInterruptEntry(uint8_t slot) {
  // Entry 0 is null and there are only eight routines, so other slots yield nil.
  if (slot < 1 || slot > 8) return pc::kNil;
  return pc::ProgramRoutine(kEntries[slot]);
}

// Puts this driver behind the table that the port services call through. It changes no port and no
// address table, so it can be called again to switch back to this driver.
void UseUartDriver() {
  PortDriverTable& t = portDriver;
  t.OpenPortSet = UartOpenPortSet;
  t.OpenPort = UartOpenPort;
  t.ClosePort = UartClosePort;
  t.SetLine = UartSetLine;
  t.GetLine = UartGetLine;
  t.SetModemLines = UartSetModemLines;
  t.GetModemLines = UartGetModemLines;
  t.GetByte = UartGetByte;
  t.PeekByte = UartPeekByte;
  t.PutByte = UartPutByte;
  t.StartTransmit = UartStartTransmit;
  t.CharReady = UartCharReady;
  t.TransmitReady = UartTransmitReady;
  t.SendBreak = UartSendBreak;
  t.ActivatePort = UartActivatePort;
  t.DeactivatePort = UartDeactivatePort;
  t.SaveUartState = UartSaveUartState;
  t.RestoreUartState = UartRestoreUartState;
  t.ReportError = StandardReportError;
  t.LineStatus = UartLineStatus;
  t.ModemStatus = UartModemStatus;
  t.SetHardwareFlow = UartSetHardwareFlow;
  t.HardwareFlowState = UartHardwareFlowState;
  t.SetSoftwareFlow = UartSetSoftwareFlow;
  t.SoftwareFlowState = UartSoftwareFlowState;
  t.SetFlowChars = UartSetFlowChars;
  t.BufferCounts = UartBufferCounts;
  t.FlushBuffers = UartFlushBuffers;
  t.SetPortResources = UartSetPortResources;
}

// Resets the tables and marks all slots free without closing anything, so it belongs before the
// first open.
void InitUartDriver() {
  for (uint8_t i = 0; i < ComPortCount; ++i) {
    comBase[i] = kDefaultBase[i];
    comIrq[i] = kDefaultIrq[i];
    comVector[i] = kDefaultVector[i];
  }
  com34AddressMode = 2;
  for (bool& s : uartSlotInUse) s = false;
  UseUartDriver();
  // Without this test a second call would save UartExitProc as its own predecessor, and the exit
  // chain would never get past it.
  if (rt::ExitProc != UartExitProc) {
    savedExitProc = rt::ExitProc;
    rt::ExitProc = UartExitProc;
  }
}

}  // namespace velkan
