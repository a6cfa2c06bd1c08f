/*
 * Drives an emulated UART through its ports and checks what a program on the machine would see:
 * model names, port mapping, interrupts, receive pacing and polled transmit. The fixture resets
 * the machine, gives it a clock and installs the PIC; Open then creates a chip on a scripted line
 * and programs it. Tests queue or inspect bytes at the line's far end while they poll the ports.
 * Host time is real except in the pacing test, which steps a clock of its own.
 */
#include "pc/uart.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "host/host_clock.h"
#include "pc/clock.h"
#include "pc/cpu.h"
#include "pc/io.h"
#include "pc/machine.h"
#include "pc/pic.h"
#include "pc/scripted_line.h"
#include "pc/uart_regs.h"
#include "tests/support/case_names.h"

namespace {

using namespace pc::uart_regs;

struct ParseCase {
  const char* text;
  bool ok;
  pc::UartModel model;
};
// gtest finds this overload by argument lookup. Without it a failing case would be printed as the
// raw bytes of the struct, pointer value included.
void PrintTo(const ParseCase& c, std::ostream* os) {
  *os << ::testing::PrintToString(std::string(c.text));
}

class ParseUartModelTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseUartModelTest, Parses) {
  const ParseCase& c = GetParam();
  // The start value is a real model, so a refused name that still wrote to its output would show
  // in the last check.
  pc::UartModel m = pc::UartModel::u16450;
  EXPECT_EQ(pc::ParseUartModel(c.text, m), c.ok) << c.text;
  if (c.ok) {
    EXPECT_EQ(m, c.model) << c.text;
  } else {
    EXPECT_EQ(m, pc::UartModel::u16450) << "left alone on failure";
  }
}

INSTANTIATE_TEST_SUITE_P(Names, ParseUartModelTest,
                         ::testing::Values(ParseCase{"8250b", true, pc::UartModel::u8250b},
                                           ParseCase{"16450", true, pc::UartModel::u16450},
                                           ParseCase{"16550", true, pc::UartModel::u16550},
                                           ParseCase{"16550A", true, pc::UartModel::u16550a},
                                           ParseCase{"absent", true, pc::UartModel::absent},
                                           ParseCase{"8250", false, {}}, ParseCase{"", false, {}},
                                           ParseCase{"16550a ", false, {}}),
                         testsupport::PrintedName{});

class UartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pc::ResetMachine();
    // The PIC is installed before any UART exists because Open takes the chip's interrupt line
    // from it.
    pc::SetHostClock(&host::TheRealClock());
    pc::InstallPic();
  }
  void TearDown() override {
    // Also runs after tests that made no chip, so the pointer may be null here. A test that
    // destroys the chip itself must clear the field, or it would be destroyed twice.
    pc::DestroyUart(uart);
    pc::ResetMachine();
  }
  // 115200 8N1, OUT2 on.
  void Open(pc::UartModel model, uint16_t base, int irq) {
    uart = pc::CreateUart(model, base, pc::PicIrqLine(irq), &line);
    // While DLAB is set the first two ports are the divisor latch, not the data and interrupt
    // enable registers. Divisor 1 gives 115200, and the later write of 8N1 clears DLAB again, so
    // it has to come before any data or IER access.
    pc::PortOut(uint16_t(base + kLcr), kLcrDlab);
    pc::PortOut(uint16_t(base + kDll), 1);
    pc::PortOut(uint16_t(base + kDlm), 0);
    pc::PortOut(uint16_t(base + kLcr), kLcr8N1);
    pc::PortOut(uint16_t(base + kMcr), kMcrDtr | kMcrRts | kMcrOut2);
  }
  // The chip is given the address of this line, so the line must outlive it; TearDown destroys the
  // chip before the members go.
  pc::ScriptedLine line;
  pc::Uart* uart = nullptr;
};

TEST_F(UartTest, AbsentModelLeavesThePortsFloating) {
  EXPECT_EQ(pc::CreateUart(pc::UartModel::absent, 0x3F8, pc::PicIrqLine(4), &line), nullptr);
  EXPECT_EQ(pc::PortIn(0x3F8 + kIir), 0xFF);
}

TEST_F(UartTest, DestroyUnmapsAndLowersTheInterrupt) {
  Open(pc::UartModel::u16550a, 0x2F8, 3);
  // The transmitter is idle, so enabling its empty interrupt raises the line at once, with no
  // traffic needed.
  pc::PortOut(0x2F8 + kIer, kIerThre);
  EXPECT_TRUE(pc::PicInputLevel(3));
  pc::DestroyUart(uart);
  uart = nullptr;
  EXPECT_FALSE(pc::PicInputLevel(3));
  EXPECT_EQ(pc::PortIn(0x2F8 + kLsr), 0xFF);
}

TEST_F(UartTest, BytesFromTheLineArriveThroughTheMachinesService) {
  Open(pc::UartModel::u16550a, 0x3F8, 4);
  line.QueueRx({'O', 'K'}, 1);
  std::vector<uint8_t> got;
  // Nothing but port reads happens in this loop, so they alone must bring the bytes in. The poll
  // limit turns a stall into a failed comparison instead of a hang.
  for (int polls = 0; polls < 10000000 && got.size() < 2; ++polls)
    if (pc::PortIn(0x3F8 + kLsr) & kLsrDataReady) got.push_back(pc::PortIn(0x3F8 + kRbr));
  EXPECT_EQ(got, (std::vector<uint8_t>{'O', 'K'}));
}

// A driver's receive handler in miniature: drain while data is ready, EOI.
std::vector<uint8_t> received;
void ReceiveHandler(pc::Registers&) {
  while (pc::PortIn(0x3F8 + kLsr) & kLsrDataReady) received.push_back(pc::PortIn(0x3F8 + kRbr));
  pc::PortOut(0x20, 0x20);
}

TEST_F(UartTest, InterruptDrivenReceiveTakesEverythingTheLineSends) {
  Open(pc::UartModel::u16450, 0x3F8, 4);
  received.clear();
  // IRQ 4 arrives at vector 08h + 4 = 0Ch. The handler is in place before the PIC mask and the IER
  // let an interrupt through.
  pc::SetVector(0x0C, pc::ProgramRoutine(ReceiveHandler));
  // E8h is 1110 1000 in binary: the clear bits open IRQ 0, 1, 2 and 4.
  pc::PortOut(0x21, 0xE8);
  pc::PortOut(0x3F8 + kIer, kIerRxData);
  // The values 0 to 99 are all different, so a lost, doubled or swapped byte shows. The 16450
  // holds a single received character, so the handler has to keep up with each one.
  std::vector<uint8_t> text(100);
  for (size_t i = 0; i < text.size(); ++i) text[i] = uint8_t(i);
  line.QueueRx(text);
  // The characters come at the line's speed: 100 of them in under 10 ms at 115200.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (received.size() < text.size() && std::chrono::steady_clock::now() < until) pc::Service();
  EXPECT_EQ(received, text);
  EXPECT_EQ(pc::PortIn(0x3F8 + kLsr) & kLsrOverrun, 0) << "no overrun";
}

// Host time that moves only when the test says.
class StepClock : public pc::HostClock {
 public:
  int64_t now = 5000000;
  int64_t MonotonicMicros() override { return now; }
  int64_t LocalMicros() override { return 0; }
};

// However much the far end has sent, the receiver takes it as the wire brings it at the
// speed the divisor sets (here 115200 bits a second, 86 us a character), FIFO or not.
TEST_F(UartTest, ReceivesAtTheSpeedItsDivisorSets) {
  StepClock clock;
  pc::SetHostClock(&clock);
  for (pc::UartModel model : {pc::UartModel::u16450, pc::UartModel::u16550a}) {
    pc::ScriptedLine far;
    uart = pc::CreateUart(model, 0x3F8, pc::PicIrqLine(4), &far);
    pc::PortOut(0x3F8 + kLcr, kLcrDlab);
    pc::PortOut(0x3F8 + kDll, 1);
    pc::PortOut(0x3F8 + kDlm, 0);
    pc::PortOut(0x3F8 + kLcr, kLcr8N1);
    pc::PortOut(0x3F8 + kMcr, kMcrDtr | kMcrRts);
    // Written to both models. The 16450 has no FIFO, so its limit below stays at one held
    // character.
    pc::PortOut(0x3F8 + kFcr, kFcrEnable);
    far.QueueRx(std::vector<uint8_t>(4000, 'x'));
    constexpr int kCharTimes = 300;
    size_t got = 0;
    // Each turn drains the receiver and then moves time by 86 us. Ten bits at 115200 take 86.8 us,
    // so 300 steps (25800 us) fall slightly short of 300 characters, hence the lower limit of 298.
    // The 4000 queued bytes never run out.
    for (int t = 0; t <= kCharTimes; ++t) {
      while (pc::PortIn(0x3F8 + kLsr) & kLsrDataReady) {
        pc::PortIn(0x3F8 + kRbr);
        ++got;
      }
      clock.now += 86;
    }
    // What came at once after the quiet line is what the receiver holds, then one a
    // character time.
    size_t held = model == pc::UartModel::u16450 ? 1 : 16;
    EXPECT_GE(got, size_t(kCharTimes) - 2) << pc::UartModelName(model);
    EXPECT_LE(got, size_t(kCharTimes) + held) << pc::UartModelName(model);
    pc::DestroyUart(uart);
    uart = nullptr;
  }
}

TEST_F(UartTest, PolledTransmitReachesTheLine) {
  Open(pc::UartModel::u8250b, 0x3F8, 4);
  const char* text = "ATZ\r";
  for (const char* p = text; *p; ++p) {
    for (int i = 0; i < 10000000 && !(pc::PortIn(0x3F8 + kLsr) & kLsrThre); ++i) {
    }
    pc::PortOut(0x3F8 + kThr, uint8_t(*p));
  }
  // TEMT is awaited here, not THRE: the holding register is already empty while the last character
  // is still being shifted out.
  for (int i = 0; i < 10000000 && !(pc::PortIn(0x3F8 + kLsr) & kLsrTemt); ++i) {
  }
  EXPECT_EQ(line.Transmitted(), (std::vector<uint8_t>{'A', 'T', 'Z', '\r'}));
  EXPECT_TRUE(line.Dtr());
  EXPECT_TRUE(line.Rts());
  EXPECT_EQ(line.Settings().baud, 115200u);
}

}  // namespace
