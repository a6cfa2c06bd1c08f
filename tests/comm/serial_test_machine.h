// The machine the serial layer's tests run on: the PIC pair, UARTs on scripted lines,
// a heap, and the comm modules started in their order.
#pragma once
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include "comm/comm_utils.h"
#include "comm/port_driver_table.h"
#include "comm/port_services.h"
#include "comm/tick_timer.h"
#include "comm/uart_driver.h"
#include "host/host_clock.h"
#include "pc/clock.h"
#include "pc/cpu.h"
#include "pc/io.h"
#include "pc/machine.h"
#include "pc/pic.h"
#include "pc/scripted_line.h"
#include "pc/uart.h"
#include "rt/exit.h"
#include "rt/heap.h"
#include "tests/support/serial_machine.h"

namespace serial_test {

constexpr pc::FarPtr kHeapStart{0x3000, 0x0000};
constexpr uint32_t kHeapParagraphs = 0x4000;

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
    rt::InitHeap(kHeapStart, kHeapParagraphs);
    rt::ExitProc = nullptr;
    StartSerialLayer();
  }

  void TearDown() override {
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
    ProgramLine(kCom1, 1, 0x03);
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
