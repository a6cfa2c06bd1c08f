// The far side of a serial port: whatever the UART's TX and RX pins are wired to.
// Host lines (sockets, ptys, real ports) and the scripted test line implement it.
// An operation a line cannot do is simply not overridden; the UART then degrades.
#pragma once
#include <cstddef>
#include <cstdint>

namespace pc {

struct LineSettings {
  uint32_t baud = 0;     // 0 when the divisor is 0
  uint8_t dataBits = 8;  // 5..8
  char parity = 'N';     // N, O, E, M, S
  uint8_t stopBits = 1;  // 1 or 2 (1.5 shows as 2)
};

struct ModemInputs {
  bool dcd = false, cts = false, dsr = false, ri = false;
};

// What the line reports about a received byte beyond its value.
enum LineEvent : uint8_t {
  kLineNone = 0,
  kLineParityError = 1,
  kLineFramingError = 2,
  kLineBreak = 4,
  kLineOverrun = 8,
};

class Line {
 public:
  virtual ~Line() = default;
  // Takes up to max received bytes without blocking. events, when given, receives one
  // LineEvent mask per byte (a break arrives as a 00h byte with kLineBreak).
  // Never takes more than max bytes off the wire, whatever they carry, so a caller's
  // stream can never keep the machine in one call.
  virtual size_t Receive(uint8_t* buf, size_t max, uint8_t* events) = 0;
  // Of the bytes the last Receive took off the wire, those that carried no data for the
  // port (telnet commands, unfinished characters): the receiver paces by the wire.
  virtual size_t Swallowed() const { return 0; }
  // Sends bytes without blocking; returns how many the line took.
  virtual size_t Transmit(const uint8_t* buf, size_t len) = 0;
  // The UART's divisor and LCR as the line's speed and framing.
  virtual void SetSettings(const LineSettings&) {}
  // DTR and RTS out. Dropping DTR on a socket hangs up.
  virtual void SetOutputs(bool /*dtr*/, bool /*rts*/) {}
  // DCD, CTS, DSR and RI in.
  virtual ModemInputs Inputs() = 0;
  virtual void SetBreak(bool /*on*/) {}
  // Moves host I/O without blocking (called from the machine's service).
  virtual void Pump() {}
  // False when Receive would surely find nothing, so the UART can skip asking: a host
  // line answers from what its last pump saw instead of a system call per register
  // access.
  virtual bool MayHaveInput() { return true; }
  // Whether input arriving should wake the machine: off while the receiver cannot take
  // more before an event of its own (its FIFO full, or the next character not due yet
  // at the line's speed), so a flooding caller costs a wake per FIFO, not a spin.
  virtual void WatchInput(bool /*watch*/) {}
  // True when handing the line bytes can make input appear at once (a modem's echo and
  // result codes): the UART then asks MayHaveInput again after every byte it sends.
  virtual bool InputFollowsOutput() { return true; }
  // Throws away what the line holds received and not yet taken (a socket's backlog),
  // as far as it has come by now; a flooding caller does not keep it here for long.
  virtual void DiscardInput() {
    uint8_t buf[512];
    for (int round = 0, empty = 0; empty < 2 && round < 4096; ++round) {
      Pump();
      empty = Receive(buf, sizeof buf, nullptr) ? 0 : empty + 1;
    }
  }
  // Blocks until a caller is on the line, for lines that wait for one (a listening
  // socket), so the program starts on an answered call. Others return at once.
  virtual void AwaitCaller() {}
};

}  // namespace pc
