// A real serial device behind the emulated UART: what the program writes into the
// divisor latch and the line control register becomes the device's termios. A pty
// pair stands in for the serial port; the far side reads the settings back.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <string>

#include "host/host_clock.h"
#include "host/lines/tty_line.h"
#include "pc/io.h"
#include "pc/machine.h"
#include "pc/uart.h"

namespace {

class TtyThroughUart : public ::testing::Test {
 protected:
  void SetUp() override {
    pc::ResetMachine();
    pc::SetHostClock(&host::TheRealClock());
    master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    std::string err;
    line = host::TtyLine::Open(ptsname(master), &err);
    ASSERT_NE(line, nullptr) << err;
    uart = pc::CreateUart(pc::UartModel::u16550a, 0x3F8, nullptr, line.get());
    ASSERT_NE(uart, nullptr);
  }
  void TearDown() override {
    pc::DestroyUart(uart);
    line.reset();
    close(master);
    pc::ResetMachine();
  }

  // What a driver does: divisor latch, then the frame with DLAB clear.
  void Program(uint16_t divisor, uint8_t lcr) {
    pc::PortOut(0x3FB, 0x80);
    pc::PortOut(0x3F8, uint8_t(divisor));
    pc::PortOut(0x3F9, uint8_t(divisor >> 8));
    pc::PortOut(0x3FB, lcr);
  }

  termios FarSide() {
    termios t{};
    EXPECT_EQ(tcgetattr(master, &t), 0);
    return t;
  }

  int master = -1;
  std::unique_ptr<host::TtyLine> line;
  pc::Uart* uart = nullptr;
};

TEST_F(TtyThroughUart, DivisorAndFrameReachTheDevice) {
  struct Case {
    uint16_t divisor;
    uint8_t lcr;
    speed_t speed;
    bool twoStop;
    bool stickParity;
  } cases[] = {
      {48, 0x03, B2400, false, false},  // 2400 8N1
      {1, 0x07, B115200, true, false},  // 115200 8N2
      {12, 0x1A, B9600, false, false},  // 9600 7E1
      {6, 0x2B, B19200, false, true},   // 19200 8M1
      {384, 0x3F, B300, true, true},    // 300 8S2
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.divisor);
    Program(c.divisor, c.lcr);
    termios t = FarSide();
    EXPECT_EQ(cfgetospeed(&t), c.speed);
    EXPECT_EQ((t.c_cflag & CSTOPB) != 0, c.twoStop);
    EXPECT_EQ((t.c_cflag & CMSPAR) != 0, c.stickParity);
  }
}

TEST_F(TtyThroughUart, BytesCrossInBothDirections) {
  Program(12, 0x03);
  pc::PortOut(0x3FC, 0x0B);  // DTR, RTS, OUT2
  pc::PortOut(0x3F8, 'A');
  char got = 0;
  for (int i = 0; i < 2000 && read(master, &got, 1) != 1; ++i) {
    pc::Service();
    usleep(500);
  }
  EXPECT_EQ(got, 'A');
  ASSERT_EQ(write(master, "z", 1), 1);
  uint8_t lsr = 0;
  for (int i = 0; i < 2000 && !(lsr & 0x01); ++i) {
    usleep(500);
    lsr = pc::PortIn(0x3FD);
  }
  ASSERT_TRUE(lsr & 0x01);
  EXPECT_EQ(pc::PortIn(0x3F8), 'z');
}

}  // namespace
