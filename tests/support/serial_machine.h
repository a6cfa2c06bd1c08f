// The serial parts of the virtual PC that several test folders share: a UART at a COM
// port whose far side is a scripted line, wired through the PIC, the serial layer's
// start-up in its order, and ways of letting the machine run until something happened.
#pragma once
#include <chrono>
#include <functional>

#include "comm/comm_utils.h"
#include "comm/fossil_driver.h"
#include "comm/port_driver_table.h"
#include "comm/uart_driver.h"
#include "pc/io.h"
#include "pc/machine.h"
#include "pc/pic.h"
#include "pc/scripted_line.h"
#include "pc/uart.h"
#include "pc/uart_regs.h"

namespace serial_test {

constexpr uint16_t kCom1 = 0x3F8;

// Keeps calling into the machine until cond holds; false if it never does within a
// generous bound of host time (a safety net, not a measurement).
inline bool PumpUntil(const std::function<bool()>& cond, int maxMs = 3000) {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(maxMs);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until) return false;
    pc::Service();
  }
  return true;
}

// Lets the machine run for a while so that whatever is due has happened.
inline void Settle(int ms = 20) {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < until) pc::Service();
}

// Divisor and LCR as a BBS would leave them.
inline void ProgramLine(uint16_t base, uint16_t divisor, uint8_t lcr) {
  using namespace pc::uart_regs;
  pc::PortOut(base + kLcr, kLcrDlab);
  pc::PortOut(base + kDll, uint8_t(divisor));
  pc::PortOut(base + kDlm, uint8_t(divisor >> 8));
  pc::PortOut(base + kLcr, lcr);
}

// The serial layer's start-up: the heap hook, the driver table, the FOSSIL driver and
// the UART driver (which chains its exit procedure).
inline void StartSerialLayer() {
  velkan::LastPortError = 0;
  velkan::InitCommUtils();
  velkan::InitPortDriverTable();
  velkan::InitFossilDriver();
  velkan::InitUartDriver();
}

// A chip at a COM port on a scripted line of its own; the PIC must be installed. Both
// live as long as this does.
class UartOnLine {
 public:
  explicit UartOnLine(pc::UartModel model, uint16_t base = kCom1, int irq = 4)
      : uart_(pc::CreateUart(model, base, pc::PicIrqLine(irq), &line_)) {}
  ~UartOnLine() { pc::DestroyUart(uart_); }
  UartOnLine(const UartOnLine&) = delete;
  UartOnLine& operator=(const UartOnLine&) = delete;

  pc::ScriptedLine& Line() { return line_; }
  pc::Uart* Chip() { return uart_; }

 private:
  pc::ScriptedLine line_;
  pc::Uart* uart_;
};

}  // namespace serial_test
