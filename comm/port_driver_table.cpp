/*
 * Holds the table through which port calls reach the current driver, and the registry of open
 * ports. InitPortDriverTable fills the table with stubs, so an entry no driver has replaced fails
 * with errNotSupported instead of jumping through a null pointer. At exit, the registry is walked
 * to close what is still open, using the close procedure stored in each record.
 */
#include "comm/port_driver_table.h"

#include <type_traits>

#include "rt/exit.h"

namespace velkan {

PortDriverTable portDriver{};
ComPort PortRegistry[PortRegistrySize + 1]{};

namespace {

rt::ExitProcedure savedExitProc = nullptr;

template <class F>
struct StubOf;
// Built from the entry's own signature, so the stub can be called exactly like the real procedure;
// a result comes back as zero or false.
template <class R, class... A>
struct StubOf<R (*)(A...)> {
  static R Call(A...) {
    LastPortError = errNotSupported;
    if constexpr (!std::is_void_v<R>) return R{};
  }
};

template <class F>
void Stub(F& entry) {
  entry = &StubOf<F>::Call;
}

}  // namespace

void LoadNotSupportedStubs(PortDriverTable& t) {
  Stub(t.OpenPortSet);
  Stub(t.OpenPort);
  Stub(t.ClosePort);
  Stub(t.SetLine);
  Stub(t.GetLine);
  Stub(t.SetModemLines);
  Stub(t.GetModemLines);
  Stub(t.GetByte);
  Stub(t.PeekByte);
  Stub(t.PutByte);
  Stub(t.StartTransmit);
  Stub(t.CharReady);
  Stub(t.TransmitReady);
  Stub(t.SendBreak);
  Stub(t.ActivatePort);
  Stub(t.DeactivatePort);
  Stub(t.SaveUartState);
  Stub(t.RestoreUartState);
  // Not a stub, so errors still reach LastPortError and the port's errorProc before a driver is
  // installed.
  t.ReportError = StandardReportError;
  Stub(t.LineStatus);
  Stub(t.ModemStatus);
  Stub(t.SetHardwareFlow);
  Stub(t.HardwareFlowState);
  Stub(t.SetSoftwareFlow);
  Stub(t.SoftwareFlowState);
  Stub(t.SetFlowChars);
  Stub(t.BufferCounts);
  Stub(t.FlushBuffers);
  Stub(t.SetPortResources);
}

void StandardReportError(ComPort port, uint16_t code) {
  LastPortError = code;
  if (port.IsNil()) return;
  PortRecord* r = Rec(port);
  PortErrorProc proc = PortProcAt<PortErrorProc>(r->errorProc);
  if (!proc) return;
  uint16_t passed = code;
  proc(r->errorData, passed);
  // Set again because the procedure gets a changeable copy and may itself make port calls that
  // overwrite LastPortError.
  LastPortError = code;
}

void OpenPortWithLine(ComPort& port, uint8_t comNumber, int32_t baud, uint8_t parity,
                      uint8_t dataBits, uint8_t stopBits, uint16_t rxSize, uint16_t txSize,
                      uint16_t options, void (*open)(ComPort&, uint8_t, uint16_t, uint16_t),
                      void (*setLine)(ComPort, int32_t, uint8_t, uint8_t, uint8_t),
                      void (*discard)(ComPort&)) {
  open(port, comNumber, rxSize, txSize);
  if (LastPortError != 0) return;
  setLine(port, baud, parity, dataBits, stopBits);
  if (LastPortError != 0) {
    // Saved because discard may change LastPortError, and the caller needs the reason the line was
    // refused.
    uint16_t code = LastPortError;
    discard(port);
    LastPortError = code;
    return;
  }
  PortRecord* r = Rec(port);
  // Given 0x0077 on a port whose optSlavePic is set, the result is 0x1077.
  r->options = uint16_t((options & ~optSlavePic) | (r->options & optSlavePic));
}

uint8_t FreeRegistryPosition(uint8_t first, uint8_t last) {
  if (first < 1) first = 1;
  // The limit also lets the loop end: with last at 255, a uint8_t i would wrap and never pass it.
  if (last > PortRegistrySize) last = PortRegistrySize;
  for (uint8_t i = first; i <= last; ++i)
    if (PortRegistry[i].IsNil()) return i;
  return 0;
}

void ClosePortsAtExit() {
  // The earlier procedure goes back first, so this one is out of the chain before a port is
  // closed.
  rt::ExitProc = savedExitProc;
  for (uint8_t i = 1; i <= PortRegistrySize; ++i) {
    if (PortRegistry[i].IsNil()) continue;
    ClosePortProc close = PortProcAt<ClosePortProc>(Rec(PortRegistry[i])->closeProc);
    if (close) close(PortRegistry[i]);
    // A record without a close procedure is broken; forget it rather than loop on it.
    PortRegistry[i] = pc::kNil;
  }
}

void InitPortDriverTable() {
  LoadNotSupportedStubs(portDriver);
  // Empties the registry without closing anything, so ports opened before this call would not be
  // closed at exit.
  for (ComPort& p : PortRegistry) p = pc::kNil;
  // Started twice (tests do), the chain must not point at itself.
  if (rt::ExitProc != ClosePortsAtExit) {
    savedExitProc = rt::ExitProc;
    rt::ExitProc = ClosePortsAtExit;
  }
}

void SetPortErrorProc(ComPort port, PortErrorProc proc, pc::FarPtr data) {
  if (port.IsNil()) return;
  Rec(port)->errorProc = PortProcAddress(proc);
  Rec(port)->errorData = data;
}

void SetPortAbortProc(ComPort port, PortAbortProc proc) {
  if (port.IsNil()) return;
  Rec(port)->abortProc = PortProcAddress(proc);
}

}  // namespace velkan
