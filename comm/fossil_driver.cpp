/*
 * Implements the port services on top of a resident FOSSIL driver, reached through its software
 * interrupt. Each operation loads the shared register set, makes the call and copies the answer
 * into the port's record, which keeps the line settings, status shadows and flow control state
 * between calls. Opening checks for the driver, claims a record and a registry position and reads
 * the line rate; closing gives both back. InitFossilDriver clears the registers and points the
 * port driver table at these functions, through which errors are also reported.
 */
#include "comm/fossil_driver.h"

#include "comm/comm_utils.h"
#include "pc/fossil_abi.h"
#include "pc/memory.h"

namespace velkan {

// Shared by all ports and calls. Registers a call does not set keep what the previous one left,
// and an answer must be read before the next call overwrites it.
pc::Registers fossilRegs;

namespace {

using namespace pc::fossil_abi;

// GetByte's receive error: AH with these three bits all set.
constexpr uint8_t kReceiveError = 0x07;

// SetHardwareFlow's flowOptions: FOSSIL flow control needs both of these.
constexpr uint16_t kFlowOptRts = 0x02, kFlowOptCts = 0x08;
// swFlow bits.
constexpr uint8_t kSwSendXoff = 0x01, kSwObeyXoff = 0x02;

// Every place that stores a status applies these masks; with FFh all bits pass.
constexpr uint8_t kStatusMask = 0xFF;
constexpr uint8_t kModemStatusMask = 0xFF;

// The driver information area: read with a little room past the block's 19 bytes.
constexpr uint16_t kInfoAreaSize = 21;

struct FossilInfo {
  uint16_t inputSize, inputFree, outputSize, outputFree;
  uint8_t baudByte;
};

// Sets only AH and DX, so AL and any other input must be loaded beforehand.
void Call(ComPort port, uint8_t function) {
  fossilRegs.ah = function;
  fossilRegs.dx = Rec(port)->comNumber;
  FossilCall();
}

// Refreshes both status shadows; AH is the line status.
uint8_t StatusCall(ComPort port) {
  Call(port, kFnStatus);
  PortRecord* r = Rec(port);
  r->lineStatus = uint8_t(fossilRegs.ah & kStatusMask);
  r->modemStatus = uint8_t(fossilRegs.al & kModemStatusMask);
  return r->lineStatus;
}

// Asks the driver for its buffer sizes, free space and line byte through a temporary heap block.
// Without memory the fields stay all ones, so sizes and free space are equal and the used counts
// come out as 0.
FossilInfo ReadInfo(ComPort port) {
  FossilInfo info{0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFF};
  pc::FarPtr area;
  if (!GetMemChecked(area, kInfoAreaSize)) return info;
  // Fields the driver does not fill in then read as all ones rather than as old heap contents.
  for (uint16_t i = 0; i < kInfoAreaSize; ++i) pc::PokeB(area + i, 0xFF);
  // CX tells the driver how many bytes it may write at ES:DI.
  fossilRegs.cx = kInfoAreaSize;
  fossilRegs.es = area.seg;
  fossilRegs.di = area.ofs;
  Call(port, kFnDriverInfo);
  info.inputSize = pc::PeekW(area + kInfoInputSize);
  info.inputFree = pc::PeekW(area + kInfoInputFree);
  info.outputSize = pc::PeekW(area + kInfoOutputSize);
  info.outputFree = pc::PeekW(area + kInfoOutputFree);
  info.baudByte = pc::PeekB(area + kInfoLine);
  FreeMemChecked(area, kInfoAreaSize);
  return info;
}

uint8_t SoftwareFlowBits(const PortRecord* r) {
  uint8_t al = 0;
  if (r->swFlow & kSwObeyXoff) al |= kFlowObeyXoff;
  if (r->swFlow & kSwSendXoff) al |= kFlowSendXoff;
  return al;
}

void FlowCall(ComPort port, uint8_t al) {
  fossilRegs.al = al;
  Call(port, kFnFlowControl);
}

// The registry position is read before the block is freed, because it is stored inside it. Only
// positions in the FOSSIL part of the registry are cleared.
void ReleaseRecord(ComPort& port) {
  uint8_t pos = Rec(port)->registryIndex;
  if (pos >= FirstFossilPosition && pos <= PortRegistrySize) PortRegistry[pos] = pc::kNil;
  FreeMemChecked(port, sizeof(PortRecord));
  port = pc::kNil;
}

}  // namespace

void FossilCall() {
  pc::Intr(kInterrupt, fossilRegs);
}

bool FossilBaudCode(int32_t baud, uint8_t& code) {
  // Rates are compared without their last decimal digit, so a table entry of 2400 also matches
  // 2405. With no match, code is left as it was.
  for (uint8_t c = 0; c < 8; ++c)
    if (kBaudOfCode[c] / 10 == baud / 10) {
      code = c;
      return true;
    }
  return false;
}

// ---- Open and close ----

void FossilOpenPort(ComPort& port, uint8_t comNumber, uint16_t /*rxSize*/, uint16_t /*txSize*/) {
  LastPortError = 0;
  // Stays nil until everything has succeeded, so each early return leaves the caller without a
  // port.
  port = pc::kNil;
  // The FOSSIL standard gives BX a meaning in this call, so a value left by an earlier one must
  // not get through.
  fossilRegs.bx = 0;
  fossilRegs.ah = kFnInitialise;
  fossilRegs.dx = comNumber;
  FossilCall();
  // The signature in AX shows that a driver answered. It is checked before any memory or registry
  // position is claimed.
  if (fossilRegs.ax != kSignature) {
    LastPortError = errNoFossil;
    return;
  }
  pc::FarPtr rec;
  if (!GetMemChecked(rec, sizeof(PortRecord))) {
    LastPortError = errNoMemory;
    return;
  }
  uint8_t pos = FreeRegistryPosition(FirstFossilPosition, PortRegistrySize);
  if (!pos) {
    // The record is not registered yet, so freeing the block is all there is to undo.
    FreeMemChecked(rec, sizeof(PortRecord));
    LastPortError = errNoFreePosition;
    return;
  }
  PortRecord* r = Rec(rec);
  *r = PortRecord{};
  r->options = DefaultPortOptions | FossilExtraOptions;
  // The buffers belong to the resident driver, so the sizes asked for are ignored and the record
  // holds FFFFh instead.
  r->rxSize = 0xFFFF;
  r->txSize = 0xFFFF;
  r->comNumber = comNumber;
  r->registryIndex = pos;
  r->xonChar = 0x11;
  r->xoffChar = 0x13;
  r->txIdle = true;
  r->peekAhead = false;
  r->dataBits = 8;
  r->stopBits = 1;
  r->closeProc = PortProcAddress<ClosePortProc>(FossilClosePort);
  PortRegistry[pos] = rec;
  int32_t baud;
  uint8_t parity, dataBits, stopBits;
  // Called for its effect on the record, which takes over the rate the driver is running at; the
  // local copies are not used.
  FossilGetLine(rec, baud, parity, dataBits, stopBits, true);
  LastPortError = 0;
  port = rec;
}

void FossilOpenPortSet(ComPort& port, uint8_t comNumber, int32_t baud, uint8_t parity,
                       uint8_t dataBits, uint8_t stopBits, uint16_t rxSize, uint16_t txSize,
                       uint16_t options) {
  OpenPortWithLine(port, comNumber, baud, parity, dataBits, stopBits, rxSize, txSize, options,
                   FossilOpenPort, FossilSetLine, ReleaseRecord);
}

// The resident driver is left initialised: it belongs to the BBS, and the program's
// end gives the UART back.
void FossilClosePort(ComPort& port) {
  LastPortError = 0;
  if (port.IsNil()) return;
  ReleaseRecord(port);
}

// ---- Line settings and modem lines ----

void FossilSetLine(ComPort port, int32_t baud, uint8_t parity, uint8_t dataBits, uint8_t stopBits) {
  LastPortError = 0;
  uint8_t code = 0;
  if (baud == 0) {
    if (!FossilBaudCode(Rec(port)->baud, code)) code = 0;
  } else if (!FossilBaudCode(baud, code)) {
    portDriver.ReportError(port, errFossilBaud);
    return;
  }
  uint8_t parityBits;
  switch (parity) {
    case 0:
      parityBits = kParityNone;
      break;
    case 1:
      parityBits = kParityOdd;
      break;
    case 2:
      parityBits = kParityEven;
      break;
    default:
      portDriver.ReportError(port, errFossilParity);
      return;
  }
  // One byte holds all the settings. With 8 data bits and 1 stop bit the last two terms are 8 - 5
  // = 3 and 0; a second stop bit adds kLineTwoStopBits.
  fossilRegs.al = uint8_t(code << kLineBaudShift | parityBits << kLineParityShift |
                          (stopBits - 1) * kLineTwoStopBits | (dataBits - 5));
  fossilRegs.ah = kFnSetLine;
  fossilRegs.dx = uint16_t(Rec(port)->comNumber & 7);
  // The call answers with a status in AX. If AX comes back exactly as it went in, the settings
  // count as refused.
  uint16_t before = fossilRegs.ax;
  FossilCall();
  if (fossilRegs.ax == before) {
    portDriver.ReportError(port, errFossilLineSettings);
    return;
  }
  PortRecord* r = Rec(port);
  if (baud != 0) r->baud = baud;
  r->parity = parity;
  r->dataBits = dataBits;
  r->stopBits = stopBits;
}

// With fromHardware only the rate comes from the driver; parity, data bits and stop bits are set
// to none, 8 and 1. This overwrites the record too, not just the caller's variables.
void FossilGetLine(ComPort port, int32_t& baud, uint8_t& parity, uint8_t& dataBits,
                   uint8_t& stopBits, bool fromHardware) {
  if (fromHardware) {
    FossilInfo info = ReadInfo(port);
    PortRecord* r = Rec(port);
    r->baud = kBaudOfCode[(info.baudByte >> kLineBaudShift) & 0x07];
    r->parity = 0;
    r->dataBits = 8;
    r->stopBits = 1;
  }
  PortRecord* r = Rec(port);
  baud = r->baud;
  parity = r->parity;
  dataBits = r->dataBits;
  stopBits = r->stopBits;
}

// Only DTR reaches the driver. RTS is just noted in the record's modemControl, where the bits
// above the lowest two are kept.
void FossilSetModemLines(ComPort port, bool dtr, bool rts) {
  LastPortError = 0;
  fossilRegs.al = dtr ? 1 : 0;
  Call(port, kFnDtr);
  PortRecord* r = Rec(port);
  r->modemControl = uint8_t((r->modemControl & ~0x03) | (dtr ? 0x01 : 0) | (rts ? 0x02 : 0));
}

void FossilGetModemLines(ComPort port, bool& dtr, bool& rts) {
  portDriver.ReportError(port, errNotWithFossil);
  dtr = rts = true;
}

// ---- Receiving and sending ----

bool FossilCharReady(ComPort port) {
  return StatusCall(port) & kStInputReady;
}

bool FossilTransmitReady(ComPort port) {
  return StatusCall(port) & kStOutputRoom;
}

uint8_t FossilLineStatus(ComPort port) {
  return StatusCall(port);
}

uint8_t FossilModemStatus(ComPort port) {
  // The call returns the line status, so the modem status is taken from the shadow it has just
  // refreshed.
  StatusCall(port);
  return Rec(port)->modemStatus;
}

// Never waits for a byte to arrive: with none ready it reports an error and leaves c alone. After
// a receive error c is FFh.
void FossilGetByte(ComPort port, uint8_t& c) {
  LastPortError = 0;
  // The receive call below blocks until a byte is there, so readiness has to be checked first.
  if (!FossilCharReady(port)) {
    portDriver.ReportError(port, uint16_t(errNoData + errReported));
    return;
  }
  Call(port, kFnReceiveWait);
  // All three bits must be set: AH = 87h is an error, AH = 03h is not.
  if ((fossilRegs.ah & kReceiveError) == kReceiveError) {
    c = 0xFF;
    portDriver.ReportError(port, uint16_t(errTimedOut + errReported));
    return;
  }
  c = fossilRegs.al;
  Rec(port)->lineStatus = uint8_t(fossilRegs.ah & kStatusMask);
}

// Looks at the next byte without removing it. The driver can show just that one, so any depth but
// 1 is refused.
void FossilPeekByte(ComPort port, uint8_t& c, uint16_t depth) {
  LastPortError = 0;
  if (depth != 1) {
    c = 0xFF;
    portDriver.ReportError(port, errBadArgument);
    return;
  }
  Call(port, kFnPeek);
  // AH alone decides, so a waiting byte of FFh in AL is still delivered.
  if (fossilRegs.ah == kNothingWaiting >> 8) {
    portDriver.ReportError(port, uint16_t(errNoData + errReported));
    return;
  }
  LastPortError = 0;
  c = fossilRegs.al;
}

void FossilPutByte(ComPort port, uint8_t c) {
  LastPortError = 0;
  fossilRegs.al = c;
  // The option picks between waiting for room, which also brings back fresh status, and an
  // immediate return, where AX = 0 means the byte was not taken.
  if (Rec(port)->options & optFossilWaitSend) {
    Call(port, kFnTransmitWait);
    PortRecord* r = Rec(port);
    r->modemStatus = uint8_t(fossilRegs.al & kModemStatusMask);
    r->lineStatus = uint8_t(fossilRegs.ah & kStatusMask);
    return;
  }
  Call(port, kFnTransmitNoWait);
  if (fossilRegs.ax == 0) portDriver.ReportError(port, uint16_t(errBufferFull + errReported));
}

// The FOSSIL sends by itself: there is nothing to start, and no UART to touch.
void FossilStartTransmit(ComPort) {}

void FossilBufferCounts(ComPort port, uint16_t& rxFree, uint16_t& txFree, uint16_t& rxUsed,
                        uint16_t& txUsed) {
  FossilInfo info = ReadInfo(port);
  uint16_t options = Rec(port)->options;
  rxFree = info.inputFree;
  if (options & optFossilExactFree) {
    txFree = info.outputFree;
    // Some free counts stay one below the size even when the buffer is empty. With this option
    // 1023 free of 1024 is given as 1024.
    if ((options & optFossilFreeFix) && info.outputFree == uint16_t(info.outputSize - 1))
      txFree = info.outputSize;
  } else {
    // Without exact counts the answer is all or nothing. With a buffer of 1024, 1000 free is 97
    // percent and gives FFFFh, while 900 free is 87 percent and gives 0.
    txFree = 0;
    // Worked out in 32 bits: a free space above 655 bytes times 100 needs them.
    if (info.outputSize != 0 && uint32_t(info.outputFree) * 100 / info.outputSize > 90)
      txFree = 0xFFFF;
  }
  rxUsed = uint16_t(info.inputSize - info.inputFree);
  txUsed = uint16_t(info.outputSize - info.outputFree);
  // The same correction seen from the other side: a single used byte counts as an empty buffer.
  if ((options & optFossilFreeFix) && txUsed == 1) txUsed = 0;
}

void FossilFlushBuffers(ComPort port, bool input, bool output) {
  LastPortError = 0;
  if (input) Call(port, kFnPurgeInput);
  if (output) Call(port, kFnPurgeOutput);
}

void FossilSendBreak(ComPort port) {
  portDriver.ReportError(port, errNotWithFossil);
}

// The resident driver runs the UART, so these four have nothing to switch, save or restore; the
// state passed in is left untouched.
void FossilActivatePort(ComPort, bool) {}
void FossilDeactivatePort(ComPort, bool) {}
void FossilSaveUartState(ComPort, UartState&) {}
void FossilRestoreUartState(ComPort, UartState&) {}

void FossilSetPortResources(uint8_t, uint16_t, uint8_t, uint8_t) {
  // There is no port to report on here, so the error code is set directly.
  LastPortError = errNotWithFossil;
}

// ---- Flow control ----

void FossilSetHardwareFlow(ComPort port, bool enable, uint16_t /*stopAt*/, uint16_t /*resumeAt*/,
                           uint16_t flowOptions) {
  LastPortError = 0;
  if (enable) {
    // The driver has one switch for RTS and CTS together, so asking for only one of them is an
    // error and changes nothing.
    if ((flowOptions & (kFlowOptRts | kFlowOptCts)) != (kFlowOptRts | kFlowOptCts)) {
      portDriver.ReportError(port, errFossilHardwareFlow);
      return;
    }
    // Each flow control call replaces the whole setting, so the software bits are sent along;
    // without them, turning on RTS/CTS would switch XON/XOFF off.
    FlowCall(port, uint8_t(kFlowRtsCts | SoftwareFlowBits(Rec(port))));
    // Used here as a plain on/off mark, which the state query and the software flow call read
    // back.
    Rec(port)->hwRxMask = 1;
  } else {
    FlowCall(port, SoftwareFlowBits(Rec(port)));
    Rec(port)->hwRxMask = 0;
  }
}

uint8_t FossilHardwareFlowState(ComPort port) {
  return Rec(port)->hwRxMask == 1 ? flowOn : flowOff;
}

void FossilSetSoftwareFlow(ComPort port, bool enable, uint16_t /*stopAt*/, uint16_t /*resumeAt*/,
                           uint16_t flowOptions) {
  LastPortError = 0;
  // Hardware flow control is carried over for the same reason, whether software flow is being
  // turned on or off.
  uint8_t hardware = Rec(port)->hwRxMask == 1 ? kFlowRtsCts : 0;
  if (enable) {
    uint8_t al = hardware;
    if (flowOptions & kSwObeyXoff) al |= kFlowObeyXoff;
    if (flowOptions & kSwSendXoff) al |= kFlowSendXoff;
    FlowCall(port, al);
    // Kept so that a later hardware flow call can rebuild the software bits. Enabling with options
    // of 0 stores 0, and the state then reads as off.
    Rec(port)->swFlow = uint8_t(flowOptions);
  } else {
    FlowCall(port, hardware);
    Rec(port)->swFlow = 0;
  }
}

uint8_t FossilSoftwareFlowState(ComPort port) {
  return Rec(port)->swFlow != 0 ? flowOn : flowOff;
}

void FossilSetFlowChars(ComPort port, uint8_t, uint8_t, bool) {
  portDriver.ReportError(port, errNotWithFossil);
}

// ---- The table and start-up ----

void UseFossilDriver() {
  // The table is shared by the whole program, so from here on calls through it reach the FOSSIL
  // functions for every port.
  PortDriverTable& t = portDriver;
  t.OpenPortSet = FossilOpenPortSet;
  t.OpenPort = FossilOpenPort;
  t.ClosePort = FossilClosePort;
  t.SetLine = FossilSetLine;
  t.GetLine = FossilGetLine;
  t.SetModemLines = FossilSetModemLines;
  t.GetModemLines = FossilGetModemLines;
  t.GetByte = FossilGetByte;
  t.PeekByte = FossilPeekByte;
  t.PutByte = FossilPutByte;
  t.StartTransmit = FossilStartTransmit;
  t.CharReady = FossilCharReady;
  t.TransmitReady = FossilTransmitReady;
  t.SendBreak = FossilSendBreak;
  t.ActivatePort = FossilActivatePort;
  t.DeactivatePort = FossilDeactivatePort;
  t.SaveUartState = FossilSaveUartState;
  t.RestoreUartState = FossilRestoreUartState;
  // The one entry not specific to this driver; the functions above report through the table, so a
  // replacement handler put here later sees their errors as well.
  t.ReportError = StandardReportError;
  t.LineStatus = FossilLineStatus;
  t.ModemStatus = FossilModemStatus;
  t.SetHardwareFlow = FossilSetHardwareFlow;
  t.HardwareFlowState = FossilHardwareFlowState;
  t.SetSoftwareFlow = FossilSetSoftwareFlow;
  t.SoftwareFlowState = FossilSoftwareFlowState;
  t.SetFlowChars = FossilSetFlowChars;
  t.BufferCounts = FossilBufferCounts;
  t.FlushBuffers = FossilFlushBuffers;
  t.SetPortResources = FossilSetPortResources;
}

// Start-up step: the registers are cleared first, so the first call does not carry stray values.
void InitFossilDriver() {
  fossilRegs = pc::Registers{};
  UseFossilDriver();
}

}  // namespace velkan
