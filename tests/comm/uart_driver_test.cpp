/*
 * Runs the UART driver against emulated chips from the 8250B to the 16550A and checks both of its
 * sides: the port record and LastPortError for the program, and the registers, vectors, PIC masks
 * and scripted line for the machine. Bytes move by interrupt after a call returns, so tests wait
 * with Deliver for input and Sent for output; Sent needs line1 set. Small rings bring overflow and
 * the flow thresholds within reach. A test that opens a port closes it itself, before TearDown
 * destroys the chips.
 */
#include "comm/uart_driver.h"

#include <gtest/gtest.h>

#include "pc/bios.h"
#include "tests/support/serial_machine.h"

namespace {

using namespace pc::uart_regs;

using namespace velkan;
using serial_test::Bytes;
using serial_test::kCom1;
using serial_test::PumpUntil;
using serial_test::SerialMachine;
using serial_test::Settle;

constexpr uint8_t XON = 0x11, XOFF = 0x13;

class UartDriverTest : public SerialMachine {
 protected:
  // GetByte does not wait, so the n bytes must already be in the ring; a missing one comes back as
  // FFh. LastPortError afterwards is that of the last byte only.
  std::vector<uint8_t> Take(ComPort port, int n) {
    std::vector<uint8_t> got;
    for (int i = 0; i < n; ++i) {
      uint8_t c = 0;
      GetByte(port, c);
      got.push_back(c);
    }
    return got;
  }
  // Waits for at least n bytes counted from the start of the line's record, not from the last
  // call; what they are is left to the caller to compare.
  bool Sent(size_t n) {
    return PumpUntil([&] { return line1->Transmitted().size() >= n; });
  }
};

TEST_F(UartDriverTest, DetectsEachModel) {
  struct Case {
    pc::UartModel model;
    UartType type;
  };
  const Case cases[] = {
      {pc::UartModel::u8250b, uart8250B},
      {pc::UartModel::u16450, uart16450},
      {pc::UartModel::u16550, uart16550},
      {pc::UartModel::u16550a, uart16550A},
  };
  // The chips sit at 110h, 120h, 130h and 140h, clear of each other, and 2F8h stays empty for the
  // last check.
  uint16_t base = 0x100;
  for (const Case& k : cases) {
    base = uint16_t(base + 0x10);
    AddUart(k.model, base);
    EXPECT_EQ(DetectUartType(base, true), k.type) << pc::UartModelName(k.model);
  }
  EXPECT_EQ(DetectUartType(0x2F8, true), uartNone) << "nothing there";
  EXPECT_EQ(UartTypeName(uart16450).Std(), "8250A/16450");
  EXPECT_EQ(UartTypeName(uartNone).Std(), "No UART");
}

TEST_F(UartDriverTest, DetectionLeavesTheFifosAsFound) {
  AddUart(pc::UartModel::u16550a);
  ASSERT_FALSE(UartFifoEnabled(kCom1));
  // Telling the 16550 models apart involves the FIFO control register, so detection runs from both
  // states: FIFOs that were off stay off, and FIFOs that were on stay on.
  EXPECT_EQ(DetectUartType(kCom1, true), uart16550A);
  EXPECT_FALSE(UartFifoEnabled(kCom1));
  SetUartFifo(kCom1, true, 8);
  ASSERT_TRUE(UartFifoEnabled(kCom1));
  EXPECT_EQ(DetectUartType(kCom1, true), uart16550A);
  EXPECT_TRUE(UartFifoEnabled(kCom1));
  SetUartFifo(kCom1, false, 0);
  EXPECT_FALSE(UartFifoEnabled(kCom1));
}

TEST_F(UartDriverTest, OpenTakesTheLineAsTheBbsLeftIt) {
  struct Case {
    uint16_t divisor;
    uint8_t lcr;
    int32_t baud;
    uint8_t parity, dataBits, stopBits;
  };
  // The speed is 115200 / divisor, so 12 gives 9600. In the LCR the low two bits are the data bits
  // less 5, 04h is a second stop bit, 08h turns parity on, 10h makes it even and 20h fixed: 1Ah is
  // 7 bits with even parity, and 2Bh is 8 bits with mark parity, code 3.
  const Case cases[] = {
      {12, 0x1A, 9600, 2, 7, 1},   // 7E1
      {1, 0x0B, 115200, 1, 8, 1},  // 8O1
      {48, 0x3F, 2400, 4, 8, 2},   // 8S2
      {3, 0x2B, 38400, 3, 8, 1},   // 8M1
      {0, 0x03, 115200, 0, 8, 1},  // divisor 0 reads as the top speed
  };
  AddUart(pc::UartModel::u16550a);
  for (const Case& k : cases) {
    ProgramLine(kCom1, k.divisor, k.lcr);
    ComPort port;
    OpenPort(port, 0, 100, 100);
    ASSERT_EQ(LastPortError, 0);
    int32_t baud = 0;
    // 9 is no parity code, so a value that was never written cannot pass for no parity.
    uint8_t parity = 9, dataBits = 0, stopBits = 0;
    GetLine(port, baud, parity, dataBits, stopBits, false);
    EXPECT_EQ(baud, k.baud) << int(k.lcr);
    EXPECT_EQ(parity, k.parity) << int(k.lcr);
    EXPECT_EQ(dataBits, k.dataBits) << int(k.lcr);
    EXPECT_EQ(stopBits, k.stopBits) << int(k.lcr);
    EXPECT_EQ(R(port)->options, DefaultPortOptions);
    EXPECT_TRUE(R(port)->peekAhead);
    // Interrupts for received data (01h), line status (04h) and modem status (08h). The transmit
    // interrupt (02h) stays off while there is nothing to send.
    EXPECT_EQ(R(port)->ierShadow, 0x0D);
    EXPECT_EQ(ReadDivisor(kCom1), k.divisor) << "the open changes no setting";
    ClosePort(port);
  }
}

TEST_F(UartDriverTest, SetLineWritesTheDivisor) {
  ComPort port = OpenCom1();
  SetLine(port, 115200, 0, 8, 1);
  EXPECT_EQ(ReadDivisor(kCom1), 1);
  EXPECT_EQ(line1->Settings().baud, 115200u);
  SetLine(port, 2400, 0, 8, 1);
  EXPECT_EQ(ReadDivisor(kCom1), 48);
  SetLine(port, 0, 2, 7, 2);
  EXPECT_EQ(LastPortError, 0);
  EXPECT_EQ(ReadDivisor(kCom1), 48) << "baud 0 keeps the divisor";
  // 7 data bits (02h), two stop bits (04h) and even parity (18h) make 1Eh.
  EXPECT_EQ(pc::PortIn(kCom1 + kLcr), 0x1E);
  EXPECT_EQ(line1->Settings().parity, 'E');
  EXPECT_EQ(line1->Settings().stopBits, 2);
  int32_t baud = 0;
  uint8_t parity = 0, dataBits = 0, stopBits = 0;
  GetLine(port, baud, parity, dataBits, stopBits, true);
  EXPECT_EQ(baud, 2400);
  EXPECT_EQ(parity, 2);
  EXPECT_EQ(dataBits, 7);
  EXPECT_EQ(stopBits, 2);
  // Out of range: reported, nothing changes.
  SetLine(port, 9, 0, 8, 1);
  EXPECT_EQ(LastPortError, errBadBaud);
  EXPECT_EQ(ReadDivisor(kCom1), 48);
  EXPECT_EQ(pc::PortIn(kCom1 + kLcr), 0x1E);
  ClosePort(port);
}

TEST_F(UartDriverTest, ReceivedBytesArriveInOrderThroughTheFifo) {
  // OpenCom1 does not fit here: the FIFOs have to be on before the open, which must leave them on.
  line1 = &AddUart(pc::UartModel::u16550a);
  ProgramLine(kCom1, 1, 0x03);
  SetUartFifo(kCom1, true, 8);
  ComPort port;
  OpenPort(port, 0, 256, 256);
  ASSERT_EQ(LastPortError, 0);
  EXPECT_TRUE(UartFifoEnabled(kCom1));
  std::vector<uint8_t> data;
  // The values run from 30h to 61h and then repeat, so a lost or swapped byte shows in the
  // comparison.
  for (int i = 0; i < 100; ++i) data.push_back(uint8_t('0' + i % 50));
  line1->QueueRx(data);
  ASSERT_TRUE(Deliver(port, 100));
  EXPECT_EQ(R(port)->rxCount, 100);
  EXPECT_EQ(Take(port, 100), data);
  EXPECT_EQ(LastPortError, 0);
  EXPECT_FALSE(CharReady(port));
  uint8_t c = 0;
  // An empty ring gives FFh, which could also be data; only LastPortError tells the two apart.
  GetByte(port, c);
  EXPECT_EQ(c, 0xFF);
  EXPECT_EQ(LastPortError, errNoData);
  ClosePort(port);
}

TEST_F(UartDriverTest, An8250BIsServedWithoutTheReArm) {
  ComPort port = OpenCom1(64, 64, pc::UartModel::u8250b);
  EXPECT_TRUE(R(port)->is8250B);
  // This chip has no FIFO, so the gap leaves time to fetch each byte before the next one lands.
  for (int i = 0; i < 5; ++i) line1->QueueRxByte(uint8_t('a' + i), pc::kLineNone, 2);
  ASSERT_TRUE(Deliver(port, 5));
  EXPECT_EQ(Take(port, 5), Bytes("abcde"));
  ClosePort(port);
}

TEST_F(UartDriverTest, PeekByteLooksAtAnyDepth) {
  ComPort port = OpenCom1(16, 16);
  // Wrap the ring first, so the peek has to count on from the start.
  line1->QueueRx(Bytes("0123456789AB"));
  ASSERT_TRUE(Deliver(port, 12));
  Take(port, 12);
  // Twelve of the 16 places have been used, so "vwxy" fills the last four and 'z' lands on the
  // first. Depth 3 stays before the end of the ring, and depth 5 reaches across it.
  line1->QueueRx(Bytes("vwxyz"));
  ASSERT_TRUE(Deliver(port, 5));
  uint8_t c = 0;
  PeekByte(port, c, 3);
  EXPECT_EQ(c, 'x');
  PeekByte(port, c, 5);
  EXPECT_EQ(c, 'z');
  EXPECT_EQ(R(port)->rxCount, 5);
  // One deeper than the five bytes waiting: the call fails at once and takes nothing.
  PeekByte(port, c, 6);
  EXPECT_EQ(c, 0xFF);
  EXPECT_EQ(LastPortError, errNoData);
  EXPECT_EQ(Take(port, 5), Bytes("vwxyz"));
  ClosePort(port);
}

TEST_F(UartDriverTest, AFullRingDropsCountsAndReportsOnce) {
  ComPort port = OpenCom1(10, 10);
  line1->QueueRx(Bytes("ABCDEFGHIJKLM"));
  // Deliver adds the lost bytes to the stored ones, and 10 + 3 make the 13.
  ASSERT_TRUE(Deliver(port, 13));
  EXPECT_EQ(R(port)->rxCount, 10);
  EXPECT_EQ(R(port)->rxOverflow, 3);
  uint8_t c = 0;
  // The oldest bytes are kept and the newest dropped, so 'A' comes first. This read also reports
  // the loss and clears it, and the next one reports nothing.
  GetByte(port, c);
  EXPECT_EQ(c, 'A');
  EXPECT_EQ(LastPortError, errBufferFull + errReported);
  GetByte(port, c);
  EXPECT_EQ(c, 'B');
  EXPECT_EQ(LastPortError, 0);
  ClosePort(port);
}

TEST_F(UartDriverTest, TheOverflowCountStopsAtItsTopInsteadOfWrapping) {
  ComPort port = OpenCom1(10, 10);
  // Three more losses would carry a 16-bit count past FFFFh and round to 1. A count that wrapped
  // to 0 would look like no loss at all.
  R(port)->rxOverflow = 0xFFFE;
  line1->QueueRx(Bytes("ABCDEFGHIJKLM"));
  // Deliver cannot be used: the count set above already satisfies it before a byte has come.
  ASSERT_TRUE(PumpUntil([&] { return line1->RxPending() == 0 && R(port)->rxCount == 10; }));
  // Dropped bytes no longer change rxCount, so the last of them get time to be counted.
  Settle(5);
  EXPECT_EQ(R(port)->rxOverflow, 0xFFFF);
  uint8_t c = 0;
  GetByte(port, c);
  EXPECT_EQ(LastPortError, errBufferFull + errReported) << "the loss is reported";
  ClosePort(port);
}

TEST_F(UartDriverTest, StartTransmitWithNothingQueuedSendsNothing) {
  ComPort port = OpenCom1(64, 16);
  // There is no byte to take, and txCount must stay at 0 instead of stepping below it.
  StartTransmit(port);
  Settle(5);
  EXPECT_TRUE(line1->Transmitted().empty());
  EXPECT_EQ(R(port)->txCount, 0);
  // And the port still sends afterwards.
  PutByte(port, 'k');
  ASSERT_TRUE(Sent(1));
  EXPECT_EQ(line1->Transmitted(), Bytes("k"));
  ClosePort(port);
}

TEST_F(UartDriverTest, HardwareFlowSwitchedOffReleasesAHeldPeer) {
  ComPort port = OpenCom1(100, 100);
  SetModemLines(port, true, true);
  line1->SetCts(true);
  SetHardwareFlow(port, true, 10, 10, 0x0A);
  line1->QueueRx(std::vector<uint8_t>(15, 'h'));
  ASSERT_TRUE(Deliver(port, 15));
  ASSERT_FALSE(line1->Rts());
  // RTS is down, since 15 waiting are past the stop count of 10. With flow control off no later
  // read would raise it, so the call has to do that itself or the peer would wait for good.
  SetHardwareFlow(port, false, 0, 0, 0);
  EXPECT_TRUE(line1->Rts());
  EXPECT_FALSE(R(port)->rxHeld);
  EXPECT_EQ(HardwareFlowState(port), 0);
  EXPECT_EQ(R(port)->rxCount, 15) << "what came stays";
  ClosePort(port);
}

TEST_F(UartDriverTest, LineErrorsAreReportedWithTheirByteAndBeforeAnOverflow) {
  ComPort port = OpenCom1(10, 10);
  line1->QueueRxByte('p', pc::kLineParityError);
  ASSERT_TRUE(Deliver(port, 1));
  uint8_t c = 0;
  // A byte with an error is still handed over; the error comes beside it in LastPortError.
  GetByte(port, c);
  EXPECT_EQ(c, 'p');
  EXPECT_EQ(LastPortError, errParity + errReported);

  line1->QueueRxByte('f', pc::kLineFramingError);
  ASSERT_TRUE(Deliver(port, 1));
  GetByte(port, c);
  EXPECT_EQ(c, 'f');
  EXPECT_EQ(LastPortError, errFraming + errReported);

  // An overflow and a line error together: the line error first, the overflow next.
  line1->QueueRx(Bytes("123456789"));
  // The digits and 'o' fill the ring of 10, and 'x' and 'y' are lost, which makes the 12 that
  // Deliver waits for.
  line1->QueueRxByte('o', pc::kLineOverrun);
  line1->QueueRx(Bytes("xy"));
  ASSERT_TRUE(Deliver(port, 12));
  // Both reports are pending at the first read. It gives the overrun, although 'o' was the tenth
  // byte, and the overflow has to wait for the second read instead of being lost.
  GetByte(port, c);
  EXPECT_EQ(LastPortError, errOverrun + errReported);
  GetByte(port, c);
  EXPECT_EQ(LastPortError, errBufferFull + errReported);
  GetByte(port, c);
  EXPECT_EQ(LastPortError, 0);
  ClosePort(port);
}

TEST_F(UartDriverTest, QueuedBytesGoOutInOrderAndAFullQueueRefuses) {
  ComPort port = OpenCom1(64, 16);
  const char* text = "Hello, caller. This is longer than the queue.";
  for (const char* p = text; *p; ++p) {
    // The text is longer than the 16-byte queue, and PutByte refuses a byte instead of waiting, so
    // room is awaited before each one.
    ASSERT_TRUE(PumpUntil([&] { return TransmitReady(port); }));
    PutByte(port, uint8_t(*p));
    ASSERT_EQ(LastPortError, 0);
  }
  ASSERT_TRUE(Sent(std::strlen(text)));
  EXPECT_EQ(line1->Transmitted(), Bytes(text));
  ASSERT_TRUE(PumpUntil([&] { return R(port)->txIdle; }));
  // Once the queue has run dry the transmit interrupt is off again, as it was after the open.
  EXPECT_FALSE(R(port)->txIntEnabled);

  // Held by CTS, the queue fills and then refuses.
  EnableHardwareFlow(port, 40, 20, 0x08);
  Settle(5);
  for (int i = 0; i < 16; ++i) PutByte(port, 'q');
  EXPECT_FALSE(TransmitReady(port));
  // The sixteen fit exactly. The next one is refused and the count stays, so no queued byte is
  // overwritten.
  PutByte(port, 'z');
  EXPECT_EQ(LastPortError, errBufferFull + errReported);
  EXPECT_EQ(R(port)->txCount, 16);
  ClosePort(port);
}

TEST_F(UartDriverTest, CtsLowHoldsTransmissionUntilItReturns) {
  ComPort port = OpenCom1();
  line1->SetCts(false);
  Settle(5);
  SetHardwareFlow(port, true, 200, 100, 0x0A);
  ASSERT_EQ(LastPortError, 0);
  for (uint8_t c : Bytes("held")) PutByte(port, c);
  // That nothing was sent can only be judged after some time has passed, hence a fixed wait and no
  // condition.
  Settle(10);
  EXPECT_TRUE(line1->Transmitted().empty());
  EXPECT_EQ(R(port)->txHold, 1);
  // State 2 says that the far end holds our output. In these tests 0 is flow control off, 1 on
  // with nobody held, and 3 that we hold the far end.
  EXPECT_EQ(HardwareFlowState(port), 2);
  line1->SetCts(true);
  ASSERT_TRUE(Sent(4));
  EXPECT_EQ(line1->Transmitted(), Bytes("held"));
  EXPECT_EQ(HardwareFlowState(port), 1);
  ClosePort(port);
}

TEST_F(UartDriverTest, RtsDropsAtTheStopCountAndRisesBelowTheResumeCount) {
  ComPort port = OpenCom1(100, 100);
  SetModemLines(port, true, true);
  line1->SetCts(true);
  SetHardwareFlow(port, true, 20, 10, 0x0A);
  ASSERT_EQ(LastPortError, 0);
  std::vector<uint8_t> data(20, 'r');
  line1->QueueRx(data);
  ASSERT_TRUE(Deliver(port, 20));
  Settle(5);
  EXPECT_TRUE(line1->Rts()) << "20 waiting is not yet past the stop count";
  // The line falls when the count goes past the stop count, so byte 21 does it and byte 20 does
  // not.
  line1->QueueRxByte('s');
  ASSERT_TRUE(Deliver(port, 21));
  EXPECT_FALSE(line1->Rts());
  // Option 02h picked RTS alone. DTR has to stay up, as a modem may take its fall as a request to
  // hang up.
  EXPECT_TRUE(line1->Dtr());
  EXPECT_EQ(HardwareFlowState(port), 3);
  Take(port, 11);  // 10 left: not below the resume count
  EXPECT_FALSE(line1->Rts());
  // 9 left is the first count below 10. The distance between stopping at 21 and resuming at 9
  // keeps RTS from switching with every byte.
  Take(port, 1);
  EXPECT_TRUE(line1->Rts());
  EXPECT_EQ(HardwareFlowState(port), 1);
  ClosePort(port);
}

TEST_F(UartDriverTest, FlowSettingsAreChecked) {
  ComPort port = OpenCom1(100, 100);
  struct Case {
    bool software;
    uint16_t stopAt, resumeAt, options, code;
  };
  // Thresholds matter only when the receiving side is controlled. There the stop count may not
  // exceed the ring's 100, the resume count may not exceed the stop count, and 9 is too low, while
  // other tests pass with 10. Hardware option 00h picks no line at all and is refused. Software
  // option 02h only obeys the peer, so 0/0 is accepted.
  const Case cases[] = {
      {false, 50, 20, 0x00, errBadArgument},
      {false, 101, 20, 0x02, errFlowThresholds},
      {false, 50, 51, 0x02, errFlowThresholds},
      {false, 50, 9, 0x01, errFlowThresholds},
      {false, 500, 600, 0x08, 0},  // only the sending side: no thresholds used
      {true, 9, 9, 0x01, errFlowThresholds},
      {true, 0, 0, 0x02, 0},
  };
  for (const Case& k : cases) {
    if (k.software)
      SetSoftwareFlow(port, true, k.stopAt, k.resumeAt, k.options);
    else
      SetHardwareFlow(port, true, k.stopAt, k.resumeAt, k.options);
    EXPECT_EQ(LastPortError, k.code) << k.stopAt << "/" << k.resumeAt << " " << k.options;
  }
  ClosePort(port);
}

TEST_F(UartDriverTest, XoffGoesOutAheadOfQueuedOutputAndXonBelowTheResumeCount) {
  ComPort port = OpenCom1(200, 100);
  line1->SetCts(false);
  Settle(5);
  // CTS is low, so the queued text cannot leave. XOFF and XON must pass both the queue and this
  // hold, or a stopped sender could not slow its peer down.
  SetHardwareFlow(port, true, 0, 0, 0x08);
  SetSoftwareFlow(port, true, 100, 50, 0x01);
  ASSERT_EQ(LastPortError, 0);
  for (uint8_t c : Bytes("queued")) PutByte(port, c);
  std::vector<uint8_t> data(100, 'd');
  line1->QueueRx(data);
  ASSERT_TRUE(Deliver(port, 100));
  Settle(5);
  EXPECT_TRUE(line1->Transmitted().empty()) << "100 waiting is not past the stop count";
  line1->QueueRxByte('e');
  ASSERT_TRUE(Deliver(port, 101));
  ASSERT_TRUE(Sent(1));
  EXPECT_EQ(line1->Transmitted(), std::vector<uint8_t>{XOFF});
  EXPECT_EQ(SoftwareFlowState(port), 3);
  // 101 less 51 leaves 50, which is not yet below the resume count; the next byte read makes it 49
  // and sends XON.
  Take(port, 51);  // 50 left
  EXPECT_EQ(line1->Transmitted().size(), 1u);
  Take(port, 1);
  ASSERT_TRUE(Sent(2));
  EXPECT_EQ(line1->Transmitted(), (std::vector<uint8_t>{XOFF, XON}));
  EXPECT_EQ(SoftwareFlowState(port), 1);
  line1->SetCts(true);
  // XOFF and XON are still in the line's record, and the six queued bytes make 8.
  ASSERT_TRUE(Sent(8));
  EXPECT_EQ(line1->TakeTransmitted(),
            (std::vector<uint8_t>{XOFF, XON, 'q', 'u', 'e', 'u', 'e', 'd'}));
  ClosePort(port);
}

TEST_F(UartDriverTest, ThePeersXonAndXoffNeverReachTheRing) {
  ComPort port = OpenCom1();
  SetSoftwareFlow(port, true, 0, 0, 0x02);
  line1->QueueRx({'A', XOFF, 'B'});
  // Three bytes were sent but only two are awaited: the driver acts on XOFF and keeps it out of
  // the ring.
  ASSERT_TRUE(Deliver(port, 2));
  Settle(5);
  EXPECT_EQ(SoftwareFlowState(port), 2);
  PutByte(port, 'x');
  Settle(10);
  EXPECT_TRUE(line1->Transmitted().empty());
  // txHold gives the reason for the hold: 2 is a received XOFF, where a low CTS gives 1.
  EXPECT_EQ(R(port)->txHold, 2);
  line1->QueueRx({XON, 'C'});
  ASSERT_TRUE(Deliver(port, 3));
  ASSERT_TRUE(Sent(1));
  EXPECT_EQ(line1->Transmitted(), Bytes("x"));
  EXPECT_EQ(R(port)->rxCount, 3);
  EXPECT_EQ(Take(port, 3), Bytes("ABC"));
  // Other flow characters from then on; equal ones change nothing.
  SetFlowChars(port, 'Q', 'S', false);
  SetFlowChars(port, 'Z', 'Z', false);
  EXPECT_EQ(R(port)->xonChar, 'Q');
  EXPECT_EQ(R(port)->xoffChar, 'S');
  ClosePort(port);
}

TEST_F(UartDriverTest, FlushingInputReleasesTheFlowLines) {
  ComPort port = OpenCom1(100, 100);
  SetModemLines(port, true, true);
  line1->SetCts(true);
  SetHardwareFlow(port, true, 10, 10, 0x02);
  line1->QueueRx(std::vector<uint8_t>(15, 'f'));
  ASSERT_TRUE(Deliver(port, 15));
  EXPECT_FALSE(line1->Rts());
  // The ring empties in one step, with no read that could pass the resume count, so the flush has
  // to raise RTS and clear rxHeld itself.
  FlushBuffers(port, true, false);
  EXPECT_EQ(R(port)->rxCount, 0);
  EXPECT_FALSE(CharReady(port));
  EXPECT_TRUE(line1->Rts());
  EXPECT_FALSE(R(port)->rxHeld);
  ClosePort(port);
}

TEST_F(UartDriverTest, SendBreakHoldsTheLineInBreakOnce) {
  ComPort port = OpenCom1();
  SendBreak(port);
  EXPECT_EQ(LastPortError, 0);
  Settle(5);
  EXPECT_EQ(line1->Breaks(), 1);
  EXPECT_FALSE(line1->BreakOn());
  // Bit 40h of the LCR holds the line in break. Left on, it would keep any later byte from getting
  // through.
  EXPECT_EQ(pc::PortIn(kCom1 + kLcr) & 0x40, 0);
  ClosePort(port);
}

TEST_F(UartDriverTest, CloseRestoresTheUartAndTheVector) {
  AddUart(pc::UartModel::u16550a);
  // Only the address matters here: it has to be back in the vector after the close.
  const pc::FarPtr bbsHandler(0xC800, 0x0123);
  pc::SetVector(0x0C, bbsHandler);
  ProgramLine(kCom1, 12, 0x03);
  pc::PortOut(kCom1 + kMcr, 0x03);
  ComPort port;
  OpenPort(port, 0, 100, 100);
  ASSERT_EQ(LastPortError, 0);
  EXPECT_EQ(pc::GetVector(0x0C), UartInterruptEntry(1));
  // A clear mask bit lets the interrupt through, and 10h is IRQ 4. The vector for it is 08h + 4 =
  // 0Ch.
  EXPECT_FALSE(pc::PicImr(0) & 0x10);
  EXPECT_EQ(pc::PortIn(kCom1 + kMcr) & 0x08, 0x08);
  SetLine(port, 2400, 2, 7, 1);
  // Otherwise the close would drop DTR and RTS, and the modem control register could not come back
  // as 03h.
  ClearPortOptions(port, optDropLinesAtClose);
  ClosePort(port);
  EXPECT_TRUE(port.IsNil());
  EXPECT_EQ(ReadDivisor(kCom1), 12);
  EXPECT_EQ(pc::PortIn(kCom1 + kLcr), 0x03);
  EXPECT_EQ(pc::PortIn(kCom1 + kMcr), 0x03);
  EXPECT_EQ(pc::PortIn(kCom1 + kIer), 0x00);
  EXPECT_EQ(pc::GetVector(0x0C), bbsHandler);
  EXPECT_TRUE(pc::PicImr(0) & 0x10);

  // Without restoring: only the vector back and OUT2 off; the default drops the lines.
  OpenPort(port, 0, 100, 100);
  SetLine(port, 2400, 0, 8, 1);
  ClearPortOptions(port, optRestoreUart);
  // Both lines go up first, so that the 00h read after the close shows they were dropped.
  SetModemLines(port, true, true);
  ClosePort(port);
  EXPECT_EQ(ReadDivisor(kCom1), 48);
  EXPECT_EQ(pc::PortIn(kCom1 + kMcr), 0x00);
  EXPECT_EQ(pc::GetVector(0x0C), bbsHandler);
}

TEST_F(UartDriverTest, ThePortSurvivesADeactivationAroundAShell) {
  ComPort port = OpenCom1();
  const pc::FarPtr before(0xC800, 0x0010);
  // A known address replaces the one saved at the open, to show that deactivation puts back
  // savedState.vector.
  Rec(port)->savedState.vector = before;
  UartState state;
  SaveUartState(port, state);
  DeactivatePort(port, true);
  EXPECT_EQ(pc::GetVector(0x0C), before);
  EXPECT_TRUE(pc::PicImr(0) & 0x10);
  // The child program changes the speed.
  ProgramLine(kCom1, 96, 0x1A);
  // The settings return before the port is active again, so no interrupt is served at the child's
  // speed. Divisor 1 and LCR 03h replace its 96 and 1Ah.
  RestoreUartState(port, state);
  ActivatePort(port, true);
  EXPECT_EQ(ReadDivisor(kCom1), 1);
  EXPECT_EQ(pc::PortIn(kCom1 + kLcr), 0x03);
  EXPECT_EQ(pc::GetVector(0x0C), UartInterruptEntry(1));
  // Registers and vector may look right while no interrupt arrives; only received bytes prove that
  // the port works again.
  line1->QueueRx(Bytes("back"));
  ASSERT_TRUE(Deliver(port, 4));
  EXPECT_EQ(Take(port, 4), Bytes("back"));
  ClosePort(port);
}

TEST_F(UartDriverTest, PortResourcesChangeLaterOpens) {
  // Ports count from 0, so 2 is COM3. A 0 keeps the base as it is, and the vector follows from the
  // IRQ: 08h + 5 = 0Dh.
  SetPortResources(2, 0, 5, 0);
  EXPECT_EQ(LastPortError, 0);
  EXPECT_EQ(comBase[2], 0x3E8);
  EXPECT_EQ(comIrq[2], 5);
  EXPECT_EQ(comVector[2], 0x0D);
  EXPECT_EQ(com34AddressMode, 3);
  // Here the IRQ follows from the vector. The slave's vectors start at 70h for IRQ 8, so 72h is
  // IRQ 10, and IRQ 11 below gets 73h.
  SetPortResources(4, 0x2A0, 0, 0x72);
  EXPECT_EQ(comBase[4], 0x2A0);
  EXPECT_EQ(comIrq[4], 10);
  SetPortResources(5, 0, 11, 0);
  EXPECT_EQ(comVector[5], 0x73);

  // COM5 on IRQ 10 lives behind the slave controller.
  pc::ScriptedLine& line = AddUart(pc::UartModel::u16550a, 0x2A0, 10);
  ComPort port;
  OpenPort(port, 4, 100, 100);
  ASSERT_EQ(LastPortError, 0);
  EXPECT_TRUE(R(port)->options & optSlavePic);
  EXPECT_FALSE(pc::PicImr(1) & 0x04);
  // On the master, bit 04h is IRQ 2, through which the slave reports. Both masks must be open, or
  // nothing from IRQ 10 reaches the processor.
  EXPECT_FALSE(pc::PicImr(0) & 0x04);
  EXPECT_EQ(pc::GetVector(0x72), UartInterruptEntry(1));
  line.QueueRx(Bytes("slave"));
  ASSERT_TRUE(Deliver(port, 5));
  EXPECT_EQ(Take(port, 5), Bytes("slave"));
  ClosePort(port);
  EXPECT_TRUE(pc::PicImr(1) & 0x04);
}

// A PS/2 BIOS as far as the system configuration call goes.
uint8_t ps2Submodel = 0;
// Answers function C0h of INT 15h. ES:BX points to a table that starts with its length, 8,
// followed by the model byte FCh at offset 2 and the submodel at offset 3. Carry clear and AH 0
// report success; other functions leave the registers as they were.
void Ps2ConfigCall(pc::Registers& r) {
  if (r.ah != 0xC0) return;
  pc::PokeW(0xF000, 0xE6F5, 8);
  pc::PokeB(0xF000, 0xE6F7, 0xFC);
  pc::PokeB(0xF000, 0xE6F8, ps2Submodel);
  r.es = 0xF000;
  r.bx = 0xE6F5;
  r.flags &= uint16_t(~pc::kFlagCarry);
  r.ah = 0;
}

TEST_F(UartDriverTest, APs2PutsCom3Elsewhere) {
  EXPECT_FALSE(IsPs2Machine()) << "no configuration call at all";
  pc::PokeB(0xF000, 0xFFFE, 0xFC);
  pc::SetVector(0x15, pc::RomRoutine(Ps2ConfigCall));
  struct Case {
    uint8_t submodel;
    bool ps2;
  };
  // Model byte FCh is shared by ATs and some PS/2s, so the submodel decides: of these three only
  // 04h is a PS/2.
  for (Case k : {Case{0x04, true}, Case{0x01, false}, Case{0x84, false}}) {
    ps2Submodel = k.submodel;
    EXPECT_EQ(IsPs2Machine(), k.ps2) << int(k.submodel);
  }
  pc::PokeB(0xF000, 0xFFFE, 0xFE);
  EXPECT_FALSE(IsPs2Machine()) << "an XT answers by its model byte";

  // The checks above left FEh and submodel 84h behind. Both must be set back before the open,
  // which picks the address by the kind of machine.
  pc::PokeB(0xF000, 0xFFFE, 0xFC);
  ps2Submodel = 0x04;
  pc::ScriptedLine& line = AddUart(pc::UartModel::u16550a, 0x3220, 3);
  ComPort port;
  OpenPort(port, 2, 100, 100);
  ASSERT_EQ(LastPortError, 0);
  EXPECT_EQ(R(port)->base, 0x3220);
  EXPECT_EQ(R(port)->irq, 3);
  // IRQ 3 on the master controller: 08h + 3.
  EXPECT_EQ(R(port)->vector, 0x0B);
  line.QueueRx(Bytes("ps2"));
  ASSERT_TRUE(Deliver(port, 3));
  ClosePort(port);
}

TEST_F(UartDriverTest, TheMachinesBiosTellsAnAtFromAPs2) {
  pc::InstallBios(pc::MachineKind::kAt);
  EXPECT_FALSE(IsPs2Machine());
  pc::InstallBios(pc::MachineKind::kPs2);
  EXPECT_TRUE(IsPs2Machine());
  // Once the rows are set by hand, the machine's kind no longer moves them.
  SetPortResources(3, 0x2E8, 0, 0);
  pc::ScriptedLine& line = AddUart(pc::UartModel::u16550a, 0x2E8, 3);
  ComPort port;
  OpenPort(port, 3, 100, 100);
  ASSERT_EQ(LastPortError, 0);
  // The PS/2 BIOS is still installed, and the open uses the address set by hand all the same. The
  // IRQ was given as 0, so the row kept its own, and the bytes received below come in through IRQ
  // 3.
  EXPECT_EQ(R(port)->base, 0x2E8);
  line.QueueRx(Bytes("at"));
  ASSERT_TRUE(Deliver(port, 2));
  ClosePort(port);
}

}  // namespace
