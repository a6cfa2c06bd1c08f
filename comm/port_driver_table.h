// The one table of port procedures that every caller goes through, the record behind
// each open port, the registry of open ports and the error codes of the serial layer.
#pragma once
#include <cstdint>

#include "comm/port_error.h"
#include "comm/port_types.h"
#include "pc/cpu.h"
#include "pc/memory.h"

namespace velkan {

// The option word of a port.
constexpr uint16_t optPartialStrings = 0x0001;
constexpr uint16_t optKeepDelimiter = 0x0002;
constexpr uint16_t optIgnoreCase = 0x0008;
constexpr uint16_t optRestoreUart = 0x0010;
constexpr uint16_t optDropLinesAtClose = 0x0020;
constexpr uint16_t optRaiseLinesAtOpen = 0x0040;
constexpr uint16_t optSlavePic = 0x1000;
constexpr uint16_t optFossilWaitSend = 0x2000;
constexpr uint16_t optFossilExactFree = 0x4000;
constexpr uint16_t optFossilFreeFix = 0x8000;
// Includes bit 0004h, which nothing reads.
constexpr uint16_t DefaultPortOptions = 0x0077;

// LastPortError codes. Events of an open port go through ReportError with
// errReported added; the 29xx names are those base codes, compared mod 10000.
constexpr uint16_t errReported = 10000;
constexpr uint16_t errNoMemory = 8;
constexpr uint16_t errNoFreePosition = 2900;
constexpr uint16_t errOverrun = 2901;
constexpr uint16_t errParity = 2902;
constexpr uint16_t errFraming = 2903;
constexpr uint16_t errBufferFull = 2921;
constexpr uint16_t errNoData = 2922;
constexpr uint16_t errTimedOut = 2923;
constexpr uint16_t errPartialString = 2924;
constexpr uint16_t errStringTooLong = 2925;
constexpr uint16_t errAborted = 2926;
constexpr uint16_t errNoFossil = 2950;
constexpr uint16_t errFossilLineSettings = 8900;
constexpr uint16_t errBadBufferSize = 8901;
constexpr uint16_t errFossilBaud = 8903;
constexpr uint16_t errFossilHardwareFlow = 8904;
constexpr uint16_t errNotSupported = 8905;
constexpr uint16_t errNoUart = 8906;
constexpr uint16_t errFossilParity = 8907;
// These only ever appear in their reported form.
constexpr uint16_t errFlowThresholds = 18901;
constexpr uint16_t errBadBaud = 18903;
constexpr uint16_t errBadArgument = 18904;
constexpr uint16_t errNeedsPeekAhead = 18910;
constexpr uint16_t errNotWithFossil = 18911;

#pragma pack(push, 1)

// The UART's registers and interrupt vector as SaveUartState found them. Opaque to
// everyone but the UART driver.
struct UartState {
  uint8_t ier = 0;
  uint8_t mcr = 0;
  uint8_t lcr = 0;
  uint8_t dll = 0;
  uint8_t dlm = 0;
  uint8_t iir = 0;  // only meaningful when iirValid (a 16550A)
  uint8_t iirValid = 0;
  uint8_t spare = 0;
  pc::FarPtr vector;  // what the COM number's interrupt vector held
};

// One open port, in emulated heap memory. Both drivers share it.
struct PortRecord {
  uint16_t base;
  uint16_t options;
  uint16_t rxSize;
  uint16_t rxCount;
  uint16_t txSize;
  uint16_t txCount;
  uint16_t rxOverflow;
  uint16_t swStopAt;
  uint16_t swResumeAt;
  uint16_t hwStopAt;
  uint16_t hwResumeAt;
  int32_t baud;
  pc::FarPtr rxBuffer, rxHead, rxTail, rxEnd;
  pc::FarPtr txBuffer, txHead, txTail, txEnd;
  uint8_t comNumber;
  uint8_t vector;
  uint8_t irq;
  uint8_t ierShadow;
  uint8_t registryIndex;
  uint8_t uartSlot;
  uint8_t modemStatus;
  uint8_t modemControl;
  uint8_t lineStatus;
  uint8_t lineControl;
  uint8_t swFlow;
  bool txHeldByXoff;
  bool xoffSent;
  uint8_t xonChar, xoffChar;
  bool txIdle;
  bool txIntEnabled;
  bool peekAhead;
  bool is8250B;
  uint8_t parity;
  uint8_t dataBits;
  uint8_t stopBits;
  uint8_t txHold;  // a TxHold
  uint8_t hwTxLevels;
  uint8_t hwTxMask;
  uint8_t hwRxLevels;
  uint8_t hwRxMask;
  bool rxHeld;
  // Procedures are kept as far addresses of routines (see PortProcAddress).
  pc::FarPtr closeProc;
  pc::FarPtr errorProc;
  pc::FarPtr errorData;
  pc::FarPtr abortProc;
  UartState savedState;
};

#pragma pack(pop)

static_assert(sizeof(UartState) == 12);

// PortRecord::txHold: why the next queued byte waits.
enum TxHold : uint8_t {
  txSending = 0,
  txHeldByLines = 1,  // CTS or DSR not at the level that allows sending
  txHeldByPeerXoff = 2,
};

// What HardwareFlowState and SoftwareFlowState answer.
enum FlowState : uint8_t {
  flowOff = 0,
  flowOn = 1,             // and nothing held
  flowSendingHeld = 2,    // by the peer
  flowReceivingHeld = 3,  // this side told the peer to stop
  flowBothHeld = 4,
};

using ClosePortProc = void (*)(ComPort& port);
using PortErrorProc = void (*)(pc::FarPtr data, uint16_t& code);
using PortAbortProc = bool (*)();

// A procedure's far address in the program image, and the procedure back; nil for
// none. The record stores the address, so it survives a swap of the heap.
template <class Proc>
pc::FarPtr PortProcAddress(Proc proc) {
  if (!proc) return pc::kNil;
  // Function pointers convert to one another and back unchanged; a call is only ever
  // made through the original type.
  return pc::ProgramRoutine(reinterpret_cast<pc::Routine>(reinterpret_cast<void (*)()>(proc)));
}
template <class Proc>
Proc PortProcAt(pc::FarPtr p) {
  if (p.IsNil()) return nullptr;
  return reinterpret_cast<Proc>(reinterpret_cast<void (*)()>(pc::RoutineAt(p)));
}

// The record behind a handle.
inline PortRecord* Rec(ComPort port) {
  return pc::Ptr<PortRecord>(port);
}

// The driver table: 29 entries in a fixed order. Calls go through whatever entry is
// current at the moment.
struct PortDriverTable {
  void (*OpenPortSet)(ComPort& port, uint8_t comNumber, int32_t baud, uint8_t parity,
                      uint8_t dataBits, uint8_t stopBits, uint16_t rxSize, uint16_t txSize,
                      uint16_t options);
  void (*OpenPort)(ComPort& port, uint8_t comNumber, uint16_t rxSize, uint16_t txSize);
  void (*ClosePort)(ComPort& port);
  void (*SetLine)(ComPort port, int32_t baud, uint8_t parity, uint8_t dataBits, uint8_t stopBits);
  void (*GetLine)(ComPort port, int32_t& baud, uint8_t& parity, uint8_t& dataBits,
                  uint8_t& stopBits, bool fromHardware);
  void (*SetModemLines)(ComPort port, bool dtr, bool rts);
  void (*GetModemLines)(ComPort port, bool& dtr, bool& rts);
  void (*GetByte)(ComPort port, uint8_t& c);
  void (*PeekByte)(ComPort port, uint8_t& c, uint16_t depth);
  void (*PutByte)(ComPort port, uint8_t c);
  void (*StartTransmit)(ComPort port);
  bool (*CharReady)(ComPort port);
  bool (*TransmitReady)(ComPort port);
  void (*SendBreak)(ComPort port);
  void (*ActivatePort)(ComPort port, bool installVector);
  void (*DeactivatePort)(ComPort port, bool restoreVector);
  void (*SaveUartState)(ComPort port, UartState& state);
  void (*RestoreUartState)(ComPort port, UartState& state);
  void (*ReportError)(ComPort port, uint16_t code);
  uint8_t (*LineStatus)(ComPort port);
  uint8_t (*ModemStatus)(ComPort port);
  void (*SetHardwareFlow)(ComPort port, bool enable, uint16_t stopAt, uint16_t resumeAt,
                          uint16_t flowOptions);
  uint8_t (*HardwareFlowState)(ComPort port);
  void (*SetSoftwareFlow)(ComPort port, bool enable, uint16_t stopAt, uint16_t resumeAt,
                          uint16_t flowOptions);
  uint8_t (*SoftwareFlowState)(ComPort port);
  void (*SetFlowChars)(ComPort port, uint8_t xonChar, uint8_t xoffChar, bool resume);
  void (*BufferCounts)(ComPort port, uint16_t& rxFree, uint16_t& txFree, uint16_t& rxUsed,
                       uint16_t& txUsed);
  void (*FlushBuffers)(ComPort port, bool input, bool output);
  void (*SetPortResources)(uint8_t comNumber, uint16_t base, uint8_t irq, uint8_t vector);
};
static_assert(sizeof(PortDriverTable) == 29 * sizeof(void (*)()));

extern PortDriverTable portDriver;

// Puts NotSupportedStub into every entry but ReportError.
void LoadNotSupportedStubs(PortDriverTable& table);

// ReportError as both drivers do it: the code goes into LastPortError and to the
// port's errorProc when it has one.
void StandardReportError(ComPort port, uint16_t code);

// OpenPortSet as both drivers make it from their own entries: the open, then the
// line; a line the driver refuses undoes the open (discard frees what the open took and
// sets the handle to nil) and keeps that code. Then the given options replace the
// port's, all but optSlavePic, which stays the driver's.
void OpenPortWithLine(
    ComPort& port, uint8_t comNumber, int32_t baud, uint8_t parity, uint8_t dataBits,
    uint8_t stopBits, uint16_t rxSize, uint16_t txSize, uint16_t options,
    void (*open)(ComPort& port, uint8_t comNumber, uint16_t rxSize, uint16_t txSize),
    void (*setLine)(ComPort port, int32_t baud, uint8_t parity, uint8_t dataBits, uint8_t stopBits),
    void (*discard)(ComPort& port));

// Positions 1..36; [0] is never used. 1..8 belong to UART ports, 9..36 to FOSSIL ports.
constexpr uint8_t PortRegistrySize = 36;
constexpr uint8_t FirstFossilPosition = 9;
extern ComPort PortRegistry[PortRegistrySize + 1];
// The lowest free position in first..last, 0 when none.
uint8_t FreeRegistryPosition(uint8_t first, uint8_t last);

// The exit procedure that closes every port still registered.
void ClosePortsAtExit();
// Start-up: stubs in, registry empty, ClosePortsAtExit chained into rt::ExitProc.
void InitPortDriverTable();

// Installing a port's own error and abort procedures (nullptr for none).
void SetPortErrorProc(ComPort port, PortErrorProc proc, pc::FarPtr data);
void SetPortAbortProc(ComPort port, PortAbortProc proc);

// Calls through the table, so the code above it reads as the entries' names.
inline void OpenPortSet(ComPort& port, uint8_t comNumber, int32_t baud, uint8_t parity,
                        uint8_t dataBits, uint8_t stopBits, uint16_t rxSize, uint16_t txSize,
                        uint16_t options) {
  portDriver.OpenPortSet(port, comNumber, baud, parity, dataBits, stopBits, rxSize, txSize,
                         options);
}
inline void OpenPort(ComPort& port, uint8_t comNumber, uint16_t rxSize, uint16_t txSize) {
  portDriver.OpenPort(port, comNumber, rxSize, txSize);
}
inline void ClosePort(ComPort& port) {
  portDriver.ClosePort(port);
}
inline void SetLine(ComPort port, int32_t baud, uint8_t parity, uint8_t dataBits,
                    uint8_t stopBits) {
  portDriver.SetLine(port, baud, parity, dataBits, stopBits);
}
inline void GetLine(ComPort port, int32_t& baud, uint8_t& parity, uint8_t& dataBits,
                    uint8_t& stopBits, bool fromHardware) {
  portDriver.GetLine(port, baud, parity, dataBits, stopBits, fromHardware);
}
inline void SetModemLines(ComPort port, bool dtr, bool rts) {
  portDriver.SetModemLines(port, dtr, rts);
}
inline void GetModemLines(ComPort port, bool& dtr, bool& rts) {
  portDriver.GetModemLines(port, dtr, rts);
}
inline void GetByte(ComPort port, uint8_t& c) {
  portDriver.GetByte(port, c);
}
inline void PeekByte(ComPort port, uint8_t& c, uint16_t depth) {
  portDriver.PeekByte(port, c, depth);
}
inline void PutByte(ComPort port, uint8_t c) {
  portDriver.PutByte(port, c);
}
inline void StartTransmit(ComPort port) {
  portDriver.StartTransmit(port);
}
inline bool CharReady(ComPort port) {
  return portDriver.CharReady(port);
}
inline bool TransmitReady(ComPort port) {
  return portDriver.TransmitReady(port);
}
inline void SendBreak(ComPort port) {
  portDriver.SendBreak(port);
}
inline void ActivatePort(ComPort port, bool installVector) {
  portDriver.ActivatePort(port, installVector);
}
inline void DeactivatePort(ComPort port, bool restoreVector) {
  portDriver.DeactivatePort(port, restoreVector);
}
inline void SaveUartState(ComPort port, UartState& state) {
  portDriver.SaveUartState(port, state);
}
inline void RestoreUartState(ComPort port, UartState& state) {
  portDriver.RestoreUartState(port, state);
}
inline void ReportError(ComPort port, uint16_t code) {
  portDriver.ReportError(port, code);
}
inline uint8_t LineStatus(ComPort port) {
  return portDriver.LineStatus(port);
}
inline uint8_t ModemStatus(ComPort port) {
  return portDriver.ModemStatus(port);
}
inline void SetHardwareFlow(ComPort port, bool enable, uint16_t stopAt, uint16_t resumeAt,
                            uint16_t flowOptions) {
  portDriver.SetHardwareFlow(port, enable, stopAt, resumeAt, flowOptions);
}
inline uint8_t HardwareFlowState(ComPort port) {
  return portDriver.HardwareFlowState(port);
}
inline void SetSoftwareFlow(ComPort port, bool enable, uint16_t stopAt, uint16_t resumeAt,
                            uint16_t flowOptions) {
  portDriver.SetSoftwareFlow(port, enable, stopAt, resumeAt, flowOptions);
}
inline uint8_t SoftwareFlowState(ComPort port) {
  return portDriver.SoftwareFlowState(port);
}
inline void SetFlowChars(ComPort port, uint8_t xonChar, uint8_t xoffChar, bool resume) {
  portDriver.SetFlowChars(port, xonChar, xoffChar, resume);
}
inline void BufferCounts(ComPort port, uint16_t& rxFree, uint16_t& txFree, uint16_t& rxUsed,
                         uint16_t& txUsed) {
  portDriver.BufferCounts(port, rxFree, txFree, rxUsed, txUsed);
}
inline void FlushBuffers(ComPort port, bool input, bool output) {
  portDriver.FlushBuffers(port, input, output);
}
inline void SetPortResources(uint8_t comNumber, uint16_t base, uint8_t irq, uint8_t vector) {
  portDriver.SetPortResources(comNumber, base, irq, vector);
}

}  // namespace velkan
