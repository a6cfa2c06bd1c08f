// The serial test machine that every test folder shares: UARTs at COM ports whose far
// sides are scripted lines, wired through the PIC and the COM-port registry, the
// resident FOSSIL driver, the serial layer's start-up in its order, and ways of letting
// the machine run until something happened.
#pragma once
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "comm/comm_utils.h"
#include "comm/fossil_driver.h"
#include "comm/port_driver_table.h"
#include "comm/port_services.h"
#include "comm/tick_timer.h"
#include "comm/uart_driver.h"
#include "host/host_clock.h"
#include "pc/clock.h"
#include "pc/com_ports.h"
#include "pc/cpu.h"
#include "pc/fossil.h"
#include "pc/io.h"
#include "pc/machine.h"
#include "pc/pic.h"
#include "pc/scripted_line.h"
#include "pc/uart.h"
#include "pc/uart_regs.h"
#include "rt/exit.h"
#include "rt/heap.h"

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

// The COM number a chip at base stands for: the standard places, else the first free
// of COM5..COM8.
inline int ComNumberAt(uint16_t base) {
  static const uint16_t standard[4] = {0x3F8, 0x2F8, 0x3E8, 0x2E8};
  for (int i = 0; i < 4; ++i)
    if (standard[i] == base) return i + 1;
  for (int n = 5; n <= pc::kComPortCount; ++n)
    if (!pc::FindComPort(n)) return n;
  return 0;
}

// A chip at a COM port on a scripted line of its own, found through the machine's
// COM-port registry; the PIC must be installed. Both live as long as this does.
class UartOnLine {
 public:
  explicit UartOnLine(pc::UartModel model, uint16_t base = kCom1, int irq = 4)
      : number_(ComNumberAt(base)) {
    pc::AttachComPort(number_, model, base, uint8_t(irq), &line_);
  }
  ~UartOnLine() { pc::DetachComPort(number_); }
  UartOnLine(const UartOnLine&) = delete;
  UartOnLine& operator=(const UartOnLine&) = delete;

  pc::ScriptedLine& Line() { return line_; }
  pc::Uart* Chip() {
    pc::ComPortEntry* e = pc::FindComPort(number_);
    return e ? e->uart : nullptr;
  }
  int Number() const { return number_; }

 private:
  pc::ScriptedLine line_;
  int number_;
};

constexpr pc::FarPtr kHeapStart{0x3000, 0x0000};
constexpr uint32_t kHeapParagraphs = 0x4000;

// The machine the serial layer's tests run on: the PIC pair, UARTs on scripted lines,
// the resident FOSSIL driver, a heap, and the comm modules started in their order.
class SerialMachine : public ::testing::Test {
 protected:
  void SetUp() override {
    pc::ResetMachine();
    pc::SetHostClock(&host::TheRealClock());
    // A clock that runs fast, so tick waits are short; the UARTs follow host time.
    pc::DateTime start;
    start.year = 2024;
    start.hour = 10;
    pc::StartClockAt(start, 40.0);
    pc::InstallPic();
    pc::InstallFossil();
    rt::InitHeap(kHeapStart, kHeapParagraphs);
    rt::ExitProc = nullptr;
    StartSerialLayer();
  }

  void TearDown() override {
    pc::ReleaseFossilPorts();
    chips_.clear();
    rt::ExitProc = nullptr;
  }

  // A UART on a new scripted line; the line belongs to the fixture.
  pc::ScriptedLine& AddUart(pc::UartModel model, uint16_t base = kCom1, int irq = 4) {
    chips_.push_back(std::make_unique<UartOnLine>(model, base, irq));
    return chips_.back()->Line();
  }

  // Divisor and LCR as a BBS would leave them.
  static void ProgramLine(uint16_t base, uint16_t divisor, uint8_t lcr) {
    serial_test::ProgramLine(base, divisor, lcr);
  }
  static uint16_t ReadDivisor(uint16_t base) {
    using namespace pc::uart_regs;
    uint8_t lcr = pc::PortIn(base + kLcr);
    pc::PortOut(base + kLcr, uint8_t(lcr | kLcrDlab));
    uint16_t d = uint16_t(pc::PortIn(base + kDll) | (pc::PortIn(base + kDlm) << 8));
    pc::PortOut(base + kLcr, lcr);
    return d;
  }

  // COM1 on a 16550A at 115200 8N1, opened with the given ring sizes.
  velkan::ComPort OpenCom1(uint16_t rxSize = 256, uint16_t txSize = 256,
                           pc::UartModel model = pc::UartModel::u16550a) {
    pc::ScriptedLine& line = AddUart(model);
    line1 = &line;
    ProgramLine(kCom1, 1, pc::uart_regs::kLcr8N1);
    velkan::ComPort port;
    velkan::OpenPort(port, 0, rxSize, txSize);
    EXPECT_EQ(velkan::LastPortError, 0);
    return port;
  }

  velkan::PortRecord* R(velkan::ComPort p) { return velkan::Rec(p); }

  // Waits until the received bytes have all reached the port's ring.
  bool Deliver(velkan::ComPort port, uint16_t count) {
    return PumpUntil([&] { return R(port)->rxCount + R(port)->rxOverflow >= count; });
  }

  pc::ScriptedLine* line1 = nullptr;
  std::vector<std::unique_ptr<UartOnLine>> chips_;
};

inline std::vector<uint8_t> Bytes(const char* s) {
  return std::vector<uint8_t>(s, s + std::strlen(s));
}

}  // namespace serial_test
