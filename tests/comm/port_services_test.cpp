/*
 * Drives the port services against an emulated UART on a scripted line and checks the bytes
 * returned, LastPortError and the port record. The main fixture opens COM1 with a 300-byte receive
 * ring and a 100-byte transmit ring. Arrive waits until its bytes are in the ring, so calls that
 * do not wait find it settled; bytes queued with a delay exercise the waiting calls instead. The
 * last suite plays one whole session on a port that it opens and closes itself.
 */
#include "comm/port_services.h"

#include <gtest/gtest.h>

#include "tests/support/serial_machine.h"

namespace {

using namespace pc::uart_regs;

using namespace velkan;
using serial_test::Bytes;
using serial_test::PumpUntil;
using serial_test::SerialMachine;
using serial_test::Settle;

constexpr uint8_t CR = 0x0D;

class PortServicesTest : public SerialMachine {
 protected:
  void SetUp() override {
    SerialMachine::SetUp();
    port = OpenCom1(300, 100);
  }
  void TearDown() override {
    // The port closes while its UART still exists; the base class destroys the chips.
    ClosePort(port);
    SerialMachine::TearDown();
  }
  // The target is the present count plus the new bytes, so it also works on a ring that is not
  // empty: 3 waiting and 2 more make 5. Deliver counts lost bytes too, so the count is exact only
  // while rxOverflow is 0.
  void Arrive(const std::vector<uint8_t>& bytes) {
    uint16_t want = uint16_t(R(port)->rxCount + bytes.size());
    line1->QueueRx(bytes);
    ASSERT_TRUE(Deliver(port, want));
  }
  ComPort port;
};

TEST_F(PortServicesTest, OptionsNeverTouchTheDriversBit) {
  R(port)->options = 0;
  SetPortOptions(port, 0x1020);
  EXPECT_EQ(R(port)->options, 0x0020);
  // Bit 1000h goes straight into the record because SetPortOptions masks it out. Clearing FFFFh
  // from 1077h must then leave 1000h.
  R(port)->options = 0x1000 | 0x0077;
  ClearPortOptions(port, 0xFFFF);
  EXPECT_EQ(R(port)->options, 0x1000);
  SetPortOptions(port, optIgnoreCase | optKeepDelimiter);
  EXPECT_TRUE(PortOptionsSet(port, optIgnoreCase | optKeepDelimiter));
  // One of the two bits is set, and that is not enough: the answer is yes only if all the bits
  // asked for are there.
  EXPECT_FALSE(PortOptionsSet(port, optIgnoreCase | optPartialStrings));
}

TEST_F(PortServicesTest, CarrierDetectFollowsDcdAndKeepsTheChanges) {
  EXPECT_FALSE(CarrierDetect(port));
  line1->SetDcd(true);
  ASSERT_TRUE(PumpUntil([&] { return CarrierDetect(port); }));
  EXPECT_TRUE(CarrierDetect(port));
  // CarrierDetect has run at least twice by now, and the change bit 08h is still stored: asking
  // for the carrier must not use it up.
  EXPECT_EQ(R(port)->modemStatus & 0x08, 0x08) << "the DCD change stays to be seen";
  // A reader that keeps only the levels clears the changes, once.
  EXPECT_EQ(ReadModemStatus(port, 0xF0) & 0x88, 0x88);
  // The call before returned 88h, the status as it was before its mask took effect; only the bits
  // in F0h were kept for this one.
  EXPECT_EQ(ReadModemStatus(port, 0xF0) & 0x0F, 0);
  line1->SetDcd(false);
  ASSERT_TRUE(PumpUntil([&] { return !CarrierDetect(port); }));
}

TEST_F(PortServicesTest, DtrAndRtsAreSetOneAtATime) {
  // The two lines move in opposite directions, so a call that disturbed the other line would show.
  SetDtr(port, true);
  SetRts(port, false);
  Settle(2);
  EXPECT_TRUE(line1->Dtr());
  EXPECT_FALSE(line1->Rts());
  SetRts(port, true);
  SetDtr(port, false);
  Settle(2);
  EXPECT_FALSE(line1->Dtr());
  EXPECT_TRUE(line1->Rts());
  // RTS (02h) and OUT2 (08h) with DTR (01h) down. OUT2 has to stay on, as it lets the UART's
  // interrupt through to the PIC.
  EXPECT_EQ(R(port)->modemControl, 0x0A);
}

TEST_F(PortServicesTest, InputCountAndFlushes) {
  Arrive(Bytes("abc"));
  EXPECT_EQ(InputCount(port), 3);
  FlushInput(port);
  EXPECT_EQ(InputCount(port), 0);
  line1->SetCts(false);
  Settle(2);
  // With CTS already low, option 08h holds the transmitter, so the three bytes are still queued
  // when they are counted and flushed.
  EnableHardwareFlow(port, 200, 50, 0x08);
  for (uint8_t c : Bytes("out")) PutByte(port, c);
  EXPECT_EQ(R(port)->txCount, 3);
  FlushOutput(port);
  EXPECT_EQ(R(port)->txCount, 0);
}

TEST_F(PortServicesTest, DrainOutputWaitsForTheQueueOrTimesOut) {
  DrainOutput(port, 5);
  EXPECT_EQ(LastPortError, 0) << "nothing queued: at once";
  line1->SetCts(false);
  Settle(2);
  EnableHardwareFlow(port, 200, 50, 0x08);
  for (uint8_t c : Bytes("stuck")) PutByte(port, c);
  DrainOutput(port, 2);
  EXPECT_EQ(LastPortError, errTimedOut + errReported);
  // A time-out discards nothing: the five bytes are still queued and go out once CTS returns.
  EXPECT_EQ(R(port)->txCount, 5);
  line1->SetCts(true);
  DrainOutput(port, 100);
  EXPECT_EQ(LastPortError, 0);
  EXPECT_EQ(R(port)->txCount, 0);
  // An empty queue is not yet the end of sending, since the UART may still be shifting out the
  // last bytes.
  EXPECT_TRUE(PumpUntil([&] { return TransmitterEmpty(port); }));
  EXPECT_EQ(line1->Transmitted(), Bytes("stuck"));
}

TEST_F(PortServicesTest, GetByteTimedWithNoTicksTimesOutAtTheNextTick) {
  uint8_t c = 0;
  // A failed read stores FFh; c starts at 0 so that the write can be seen.
  GetByteTimed(port, c, 0);
  EXPECT_EQ(c, 0xFF);
  EXPECT_EQ(LastPortError, errTimedOut + errReported);
  Arrive(Bytes("k"));
  GetByteTimed(port, c, 0);
  EXPECT_EQ(c, 'k');
  EXPECT_EQ(LastPortError, 0);
  // A byte that comes during the wait is taken.
  line1->QueueRxByte('w', pc::kLineNone, 5);
  GetByteTimed(port, c, 200);
  EXPECT_EQ(c, 'w');
  EXPECT_EQ(LastPortError, 0);
}

// The abort proc takes no arguments, so the test steers it through this flag. It outlives the test
// and has to be false again at the end.
bool abortNow = false;
bool AbortWhenAsked() {
  return abortNow;
}

TEST_F(PortServicesTest, TheAbortProcEndsAWait) {
  SetPortAbortProc(port, AbortWhenAsked);
  abortNow = true;
  uint8_t c = 0;
  // The proc says yes from the start, and errAborted instead of errTimedOut shows that it ended
  // the wait, not the 1000 ticks.
  GetByteTimed(port, c, 1000);
  EXPECT_EQ(LastPortError, errAborted + errReported);
  EXPECT_EQ(c, 0xFF);
  WaitForString(port, "OK", 1000);
  EXPECT_EQ(LastPortError, errAborted + errReported);
  abortNow = false;
}

TEST_F(PortServicesTest, PeekByteTimedWaitsForTheDepth) {
  Arrive(Bytes("ab"));
  uint8_t c = 0;
  // Depth counts from 1, so 2 is the second byte, 'b'. It is already there, and a wait of 0 is
  // enough.
  PeekByteTimed(port, c, 2, 0);
  EXPECT_EQ(c, 'b');
  line1->QueueRxByte('c', pc::kLineNone, 5);
  PeekByteTimed(port, c, 3, 200);
  EXPECT_EQ(c, 'c');
  EXPECT_EQ(InputCount(port), 3);
  // A peek that times out leaves the caller's byte alone, unlike GetByteTimed, which stores FFh;
  // 42h is there to show it.
  c = 0x42;
  PeekByteTimed(port, c, 4, 1);
  EXPECT_EQ(LastPortError, errTimedOut + errReported);
  EXPECT_EQ(c, 0x42);
}

TEST_F(PortServicesTest, FoldCharSetPairsTheCases) {
  struct Case {
    uint8_t in;
    std::vector<uint8_t> out;
  };
  // Partners lie 20h apart, and the fold goes by that distance, not by letters: '[' (5Bh) gains
  // '{' (7Bh) just as 'G' gains 'g'. 31h lies outside both ranges and stays alone.
  const Case cases[] = {
      {0x47, {0x47, 0x67}},
      {0x77, {0x57, 0x77}},
      {0x5B, {0x5B, 0x7B}},
      // 60h belongs to both ranges, so 40h reaches on to 80h; 80h only back to 60h.
      {0x40, {0x40, 0x60, 0x80}},
      {0x80, {0x60, 0x80}},
      {0x31, {0x31}},
  };
  for (const Case& k : cases) {
    CharSet s = MakeCharSet({k.in});
    FoldCharSet(s);
    CharSet want;
    for (uint8_t c : k.out) IncludeChar(want, c);
    // Comparing all 32 bytes, one bit for each byte value, also catches members that should not be
    // there.
    EXPECT_EQ(std::memcmp(s.bits, want.bits, 32), 0) << int(k.in);
  }
}

TEST_F(PortServicesTest, ReadStringTakesWhatHasArrived) {
  struct Case {
    const char* name;
    uint16_t options;
    const char* input;
    // 0 asks for no particular length, so the set has to end the string; with an empty set as well
    // the call is refused.
    uint8_t maxLen;
    CharSet set;
    const char* result;
    uint16_t code;
    uint16_t left;
  };
  const CharSet none;
  const CharSet cr = MakeCharSet({CR});
  // A dropped delimiter is still consumed, so "OK" leaves nothing behind. In "yes no" the folded
  // 'N' matches 'n', which is taken and dropped, and only 'o' stays. An incomplete string without
  // optPartialStrings leaves its 3 bytes in the ring.
  const Case cases[] = {
      {"partial", optPartialStrings, "abc", 5, none, "abc", errPartialString + errReported, 0},
      {"whole only", 0, "abc", 5, none, "", errNoData + errReported, 3},
      {"length reached", 0, "abcdefg", 5, none, "abcde", 0, 2},
      {"delimiter dropped", 0, "OK\r", 0, cr, "OK", 0, 0},
      {"delimiter kept", optKeepDelimiter, "OK\r", 0, cr, "OK\r", 0, 0},
      {"delimiter before length", optKeepDelimiter, "OK\rmore", 10, cr, "OK\r", 0, 4},
      {"case folded", optIgnoreCase, "yes no", 0, MakeCharSet({'N'}), "yes ", 0, 1},
      {"nothing there", optPartialStrings, "", 5, none, "", errNoData + errReported, 0},
      {"no length, no set", optPartialStrings, "abc", 0, none, "", errBadArgument, 3},
  };
  for (const Case& k : cases) {
    // The rows share one port, and several leave bytes behind that would run into the next row's
    // input.
    FlushInput(port);
    R(port)->options = k.options;
    if (*k.input) Arrive(Bytes(k.input));
    // The old text shows that a read that returns nothing still empties the string.
    rt::CountedString s = "junk";
    ReadString(port, s, k.maxLen, k.set);
    EXPECT_EQ(s.Std(), k.result) << k.name;
    EXPECT_EQ(LastPortError, k.code) << k.name;
    EXPECT_EQ(InputCount(port), k.left) << k.name;
  }
}

TEST_F(PortServicesTest, ReadStringKeepsAByteThatCameWithAnOverrunReport) {
  R(port)->options = optPartialStrings;
  Arrive(Bytes("ab"));
  R(port)->lineStatus |= 0x02;  // the UART lost bytes before these
  rt::CountedString s;
  // The error ends the read at the first byte: 'a' is kept and 'b' stays, though five were
  // allowed.
  ReadString(port, s, 5, CharSet{});
  EXPECT_EQ(s.Std(), "a");
  EXPECT_EQ(LastPortError, errOverrun + errReported);
  EXPECT_EQ(InputCount(port), 1);
}

TEST_F(PortServicesTest, ReadStringStopsAt255) {
  R(port)->options = optPartialStrings;
  // All 260 bytes fit the ring of 300, so no overflow mixes in. None is a CR, so the read stops at
  // 255 and leaves 5.
  Arrive(std::vector<uint8_t>(260, 'x'));
  rt::CountedString s;
  ReadString(port, s, 0, MakeCharSet({CR}));
  EXPECT_EQ(s.Length(), 255);
  EXPECT_EQ(LastPortError, errStringTooLong + errReported);
  EXPECT_EQ(InputCount(port), 5);
}

TEST_F(PortServicesTest, ReadStringTimedWaitsForTheWholeString) {
  R(port)->options = 0;
  line1->QueueRx(Bytes("CONN"));
  line1->QueueRx(Bytes("ECT\r"), 10);
  rt::CountedString s;
  // "CONN" alone has no delimiter and may not be taken as a part, so the call has to wait for the
  // rest.
  ReadStringTimed(port, s, 0, MakeCharSet({CR}), 500);
  EXPECT_EQ(s.Std(), "CONNECT");
  EXPECT_EQ(LastPortError, 0);

  // Timed out without optPartialStrings: nothing is taken.
  Arrive(Bytes("NO CA"));
  ReadStringTimed(port, s, 0, MakeCharSet({CR}), 2);
  EXPECT_EQ(s.Std(), "");
  EXPECT_EQ(LastPortError, errTimedOut + errReported);
  EXPECT_EQ(InputCount(port), 5);

  // With it, the part is taken and the time-out is what the caller sees.
  R(port)->options = optPartialStrings;
  ReadStringTimed(port, s, 0, MakeCharSet({CR}), 2);
  EXPECT_EQ(s.Std(), "NO CA");
  EXPECT_EQ(LastPortError, errTimedOut + errReported);
  EXPECT_EQ(InputCount(port), 0);
}

TEST_F(PortServicesTest, InputHasSetCharNeedsAPeekAheadPort) {
  Arrive(Bytes("ab\r"));
  EXPECT_TRUE(InputHasSetChar(port, 0, MakeCharSet({CR})));
  // An empty set leaves the decision to the length: three bytes wait, so 3 is met and 4 is not.
  EXPECT_TRUE(InputHasSetChar(port, 3, CharSet{}));
  EXPECT_FALSE(InputHasSetChar(port, 4, CharSet{}));
  EXPECT_FALSE(InputHasSetChar(port, 0, MakeCharSet({'X'})));
  R(port)->peekAhead = false;
  EXPECT_FALSE(InputHasSetChar(port, 0, MakeCharSet({CR})));
  EXPECT_EQ(LastPortError, errNeedsPeekAhead);
  R(port)->peekAhead = true;
}

TEST_F(PortServicesTest, WaitForStringConsumesUpToTheMatch) {
  R(port)->options = optIgnoreCase;
  Arrive(Bytes("ATD\r\nconnect 2400\r\n"));
  // Everything up to the match goes, "ATD" and its line end included. What stays is " 2400" with
  // CR and LF, 7 bytes.
  WaitForString(port, "CONNECT", 50);
  EXPECT_EQ(LastPortError, 0);
  EXPECT_EQ(InputCount(port), 7) << "the bytes after the match stay";

  R(port)->options = 0;
  // The word comes in two pieces, so a half-made match has to survive the wait between them. The 7
  // bytes left from before are read through first.
  line1->QueueRx(Bytes("xxRI"));
  line1->QueueRx(Bytes("NG\r"), 10);
  WaitForString(port, "RING", 500);
  EXPECT_EQ(LastPortError, 0);
}

TEST_F(PortServicesTest, WaitForStringRestartsOnlyWithTheByteAtHand) {
  R(port)->options = 0;
  Arrive(Bytes("AAAB"));
  // After a mismatch only the byte at hand can begin a new match. The third 'A' counts as the
  // first of a new try, 'B' then fails against the second 'A', and the wait times out with the
  // ring used up.
  WaitForString(port, "AAB", 3);
  EXPECT_EQ(LastPortError, errTimedOut + errReported);
  EXPECT_EQ(InputCount(port), 0);
  Arrive(Bytes("ABAAB"));
  // Here 'B' breaks the first try and cannot begin another, so the next three bytes match in full.
  WaitForString(port, "AAB", 3);
  EXPECT_EQ(LastPortError, 0);
}

}  // namespace

namespace {

using namespace velkan;
using serial_test::Bytes;
using serial_test::kCom1;
using serial_test::PumpUntil;
using serial_test::SerialMachine;

// The test opens the port itself, because the state of the UART before the open is part of what it
// checks.
class CallerPortTest : public SerialMachine {};

// The session's way with the caller's port: FIFOs on, open with the BBS's settings,
// lines up, RTS/CTS, and at the end drain, flush and close leaving DTR up.
TEST_F(CallerPortTest, OpenUseAndCloseAsTheSessionDoes) {
  pc::ScriptedLine& line = AddUart(pc::UartModel::u16550a);
  // Divisor 3 is 115200 / 3 = 38400 baud, and 03h is 8N1.
  ProgramLine(kCom1, 3, 0x03);
  pc::PortOut(kCom1 + kMcr, 0x03);  // the BBS hands over with DTR and RTS up
  line.SetDcd(true);
  line.SetCts(true);
  if (!UartFifoEnabled(kCom1)) SetUartFifo(kCom1, true, 8);
  ComPort port;
  OpenPort(port, 0, 5000, 5000);
  ASSERT_EQ(LastPortError, 0);
  ASSERT_TRUE(CarrierDetect(port));
  SetDtr(port, true);
  SetRts(port, true);
  EnableHardwareFlow(port, 4000, 500, 0x0A);
  ASSERT_EQ(LastPortError, 0);
  // With this option set the close would drop DTR, and the caller with it.
  if (PortOptionsSet(port, optDropLinesAtClose)) ClearPortOptions(port, optDropLinesAtClose);

  for (uint8_t c : Bytes("\x1b[2JWelcome")) PutByte(port, c);
  line.QueueRx(Bytes("y"));
  ASSERT_TRUE(PumpUntil([&] { return CharReady(port); }));
  uint8_t key = 0;
  GetByte(port, key);
  EXPECT_EQ(key, 'y');

  if (CarrierDetect(port) && !TransmitterEmpty(port)) DrainOutput(port, 10);
  FlushInput(port);
  ClosePort(port);
  EXPECT_TRUE(port.IsNil());
  // ESC [ 2 J is 4 bytes and "Welcome" 7. The last of them may still be leaving the UART after the
  // close.
  ASSERT_TRUE(PumpUntil([&] { return line.Transmitted().size() >= 11; }));
  EXPECT_EQ(line.Transmitted(), Bytes("\x1b[2JWelcome"));
  EXPECT_TRUE(line.Dtr()) << "the caller stays with the BBS";
  EXPECT_TRUE(UartFifoEnabled(kCom1));
  EXPECT_EQ(ReadDivisor(kCom1), 3);
  // The registry counts from 1, and the close has to give its slot back.
  for (int i = 1; i <= PortRegistrySize; ++i) EXPECT_TRUE(PortRegistry[i].IsNil());
}

}  // namespace
