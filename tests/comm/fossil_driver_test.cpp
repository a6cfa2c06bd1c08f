// The kit's FOSSIL driver over the machine's resident FOSSIL driver and an emulated
// 16550A on a scripted line.
#include "comm/fossil_driver.h"

#include <gtest/gtest.h>

#include <vector>

#include "tests/support/case_names.h"
#include "tests/support/serial_machine.h"

namespace {

using namespace velkan;
using namespace serial_test;

// A look at the calls on their way to the resident driver; it can also play a driver
// that leaves the information block alone.
pc::FarPtr resident;
std::vector<uint8_t> flowAls, lineAls;
bool ignoreInfo = false;
// Stands in front of the resident driver on INT 14h. It notes AL of the line-setting (00h) and
// flow-control (0Fh) calls before passing them on, because the driver may change the registers.
// With ignoreInfo set, call 1Bh returns at once and the caller's information block keeps what it
// held.
void Watch(pc::Registers& r) {
  if (r.ah == 0x0F) flowAls.push_back(r.al);
  if (r.ah == 0x00) lineAls.push_back(r.al);
  if (r.ah == 0x1B && ignoreInfo) return;
  if (pc::Routine fn = pc::RoutineAt(resident)) fn(r);
}

class FossilDriverTest : public SerialMachine {
 protected:
  void SetUp() override {
    SerialMachine::SetUp();
    line = &AddUart(pc::UartModel::u16550a);
    line->SetDcd(true);
    line->SetCts(true);
    line->SetDsr(true);
    // Divisor 1 is 115200 baud. Opening a port sends no line settings, so this is the speed the
    // driver finds.
    ProgramLine(kCom1, 1, pc::uart_regs::kLcr8N1);
    UseFossilDriver();
    // The old vector has to be read before Watch replaces it; otherwise Watch would find itself in
    // resident and call itself without end.
    resident = pc::GetVector(0x14);
    pc::SetVector(0x14, pc::ProgramRoutine(Watch));
    // These are globals and outlive a test, so the calls noted by the previous one are dropped
    // here.
    flowAls.clear();
    lineAls.clear();
    ignoreInfo = false;
  }
  void TearDown() override {
    // Most tests leave their port open. Closing goes through the registry, which also reaches
    // ports whose variables are out of scope, and comes before the base class takes the machine
    // down.
    for (ComPort& p : PortRegistry)
      if (!p.IsNil()) ClosePort(p);
    SerialMachine::TearDown();
  }
  ComPort Open() {
    ComPort port;
    OpenPort(port, 0, 256, 256);
    // A failed opening is recorded but does not stop the test, so the returned port may be nil.
    EXPECT_EQ(LastPortError, 0);
    return port;
  }
  pc::ScriptedLine* line = nullptr;
};

TEST_F(FossilDriverTest, OpenSetsUpARecordWithoutBuffers) {
  ComPort port = Open();
  ASSERT_FALSE(port.IsNil());
  PortRecord* r = R(port);
  EXPECT_EQ(r->options, 0xA077);
  // The 256-byte sizes asked for in Open are not used: the buffering is the resident driver's, and
  // FFFFh stands in both size fields.
  EXPECT_EQ(r->rxSize, 0xFFFF);
  EXPECT_EQ(r->txSize, 0xFFFF);
  EXPECT_EQ(r->rxCount, 0);
  EXPECT_FALSE(r->peekAhead);
  EXPECT_EQ(r->registryIndex, FirstFossilPosition);
  EXPECT_EQ(PortRegistry[FirstFossilPosition], port);
  // The port runs at 115200, faster than any code: the fastest code is reported.
  EXPECT_EQ(int32_t{r->baud}, 38400);
  EXPECT_EQ(r->dataBits, 8);
  ClosePort(port);
  EXPECT_TRUE(port.IsNil());
  EXPECT_TRUE(PortRegistry[FirstFossilPosition].IsNil());
}

TEST_F(FossilDriverTest, NoDriverOnInt14IsCode2950) {
  pc::SetVector(0x14, pc::kNil);
  ComPort port;
  OpenPort(port, 0, 256, 256);
  EXPECT_EQ(LastPortError, errNoFossil);
  EXPECT_TRUE(port.IsNil());
}

TEST_F(FossilDriverTest, APortWithoutAChipIsCode2950) {
  ComPort port;
  OpenPort(port, 1, 256, 256);  // COM2: nothing there
  EXPECT_EQ(LastPortError, errNoFossil);
}

TEST_F(FossilDriverTest, The29thPortFindsNoPosition) {
  // The registry positions from FirstFossilPosition to PortRegistrySize, both included, are
  // filled: 28 ports. They all open channel 0, which shows that a channel may be opened repeatedly
  // and that the registry sets the limit.
  std::vector<ComPort> ports(PortRegistrySize - FirstFossilPosition + 1);
  for (ComPort& p : ports) p = Open();
  ComPort extra;
  OpenPort(extra, 0, 256, 256);
  EXPECT_EQ(LastPortError, errNoFreePosition);
  EXPECT_TRUE(extra.IsNil());
}
using testsupport::PrintTo;

// The first four values go into the call; code, lineBaud and framing are what must be found
// afterwards in LastPortError and on the chip.
struct SetLineCase {
  const char* name;
  int32_t baud;
  uint8_t parity, dataBits, stopBits;
  uint16_t code;
  uint32_t lineBaud;
  const char* framing;
};

class FossilSetLineTest : public FossilDriverTest,
                          public ::testing::WithParamInterface<SetLineCase> {};

TEST_P(FossilSetLineTest, ReachesTheChipOrNamesTheFault) {
  const SetLineCase& k = GetParam();
  ComPort port = Open();
  // A known setting comes first, so that a refused call can be seen to change nothing: after 14400
  // or mark parity the chip still has 9600 8N1. With baud 0 the 9600 comes from here as well,
  // while the framing does change, to 8O2.
  FossilSetLine(port, 9600, 0, 8, 1);
  FossilSetLine(port, k.baud, k.parity, k.dataBits, k.stopBits);
  EXPECT_EQ(LastPortError, k.code);
  const pc::LineSettings& s = line->Settings();
  std::string framing = std::to_string(s.dataBits) + s.parity + std::to_string(s.stopBits);
  EXPECT_EQ(s.baud, k.lineBaud);
  EXPECT_EQ(framing, k.framing);
}

INSTANTIATE_TEST_SUITE_P(
    Settings, FossilSetLineTest,
    ::testing::Values(SetLineCase{"b38400_8N1", 38400, 0, 8, 1, 0, 38400, "8N1"},
                      SetLineCase{"b2400_7E1", 2400, 2, 7, 1, 0, 2400, "7E1"},
                      SetLineCase{"b2405_takesThe2400Code", 2405, 0, 8, 1, 0, 2400, "8N1"},
                      SetLineCase{"b14400_hasNoCode", 14400, 0, 8, 1, errFossilBaud, 9600, "8N1"},
                      SetLineCase{"markParity", 1200, 3, 7, 1, errFossilParity, 9600, "8N1"},
                      SetLineCase{"baud0_keepsTheSpeed", 0, 1, 8, 2, 0, 9600, "8O2"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(FossilDriverTest, SetLineSendsTheCodesAsAL) {
  ComPort port = Open();
  FossilSetLine(port, 38400, 0, 8, 1);
  FossilSetLine(port, 2400, 2, 7, 1);
  // AL holds the baud code in bits 7-5, parity in 4-3, stop bits in 2 and data bits in 1-0. 38400
  // 8N1 is 001 00 0 11 = 23h, and 2400 7E1 is 101 11 0 10 = BAh. Nothing precedes them, as opening
  // sends no call 00h.
  EXPECT_EQ(lineAls, (std::vector<uint8_t>{0x23, 0xBA}));
}

TEST_F(FossilDriverTest, OpenPortSetWithABaudWithoutCodeLeavesNoPort) {
  ComPort port;
  OpenPortSet(port, 0, 14400, 0, 8, 1, 256, 256, 0x0077);
  // The line setting is refused, and the whole opening fails with it: neither the caller's
  // variable nor the registry may keep the port.
  EXPECT_EQ(LastPortError, errFossilBaud);
  EXPECT_TRUE(port.IsNil());
  EXPECT_TRUE(PortRegistry[FirstFossilPosition].IsNil());
}

TEST_F(FossilDriverTest, AnInformationBlockLeftAloneGives9600) {
  // Must be set before opening, since the record's baud is filled in then. Without an answer in
  // the block the record gets 9600 instead of the 38400 reported otherwise.
  ignoreInfo = true;
  ComPort port = Open();
  EXPECT_EQ(int32_t{R(port)->baud}, 9600);
}

TEST_F(FossilDriverTest, BytesGoBothWays) {
  ComPort port = Open();
  uint8_t c = 'u';
  GetByte(port, c);
  EXPECT_EQ(LastPortError, errNoData + errReported);
  EXPECT_EQ(c, 'u') << "left as it was";
  line->QueueRx(Bytes("ok"));
  ASSERT_TRUE(PumpUntil([&] { return CharReady(port); }));
  // Peeking takes nothing out, so the GetByte that follows returns the same 'o'.
  PeekByte(port, c, 1);
  EXPECT_EQ(c, 'o');
  GetByte(port, c);
  EXPECT_EQ(c, 'o');
  EXPECT_EQ(LastPortError, 0);
  // The 'k' is still waiting, but a look beyond the next byte is refused and c becomes FFh.
  PeekByte(port, c, 2);
  EXPECT_EQ(c, 0xFF);
  EXPECT_EQ(LastPortError, errBadArgument);
  for (uint8_t b : Bytes("sent")) PutByte(port, b);
  // The first four bytes went out with the wait option as opened; the last one takes the path
  // without it, and both must reach the line in order.
  ClearPortOptions(port, optFossilWaitSend);
  PutByte(port, '!');
  EXPECT_EQ(LastPortError, 0);
  ASSERT_TRUE(PumpUntil([&] { return line->Transmitted().size() == 5; }));
  EXPECT_EQ(line->Transmitted(), Bytes("sent!"));
  EXPECT_TRUE(TransmitReady(port));
  EXPECT_NE(ModemStatus(port) & 0x80, 0) << "carrier";
}

struct CountsCase {
  const char* name;
  uint16_t options;
  int queued;
  uint16_t txFree, txUsed;
};

class FossilCountsTest : public FossilDriverTest,
                         public ::testing::WithParamInterface<CountsCase> {};

// Output held by CTS stays in the resident driver's buffer of 2048 bytes.
TEST_P(FossilCountsTest, ReadsTheDriversBuffers) {
  const CountsCase& k = GetParam();
  ComPort port = Open();
  // Hardware flow control has to be on before CTS drops, or the driver would send the bytes
  // regardless and leave nothing to count.
  SetHardwareFlow(port, true, 0, 0, 0x0A);
  line->SetCts(false);
  Settle(2);
  for (int i = 0; i < k.queued; ++i) PutByte(port, 'q');
  // Written straight into the record after the bytes are queued, so the case's options affect the
  // counting alone and not the sending.
  R(port)->options = k.options;
  uint16_t rxFree, txFree, rxUsed, txUsed;
  BufferCounts(port, rxFree, txFree, rxUsed, txUsed);
  EXPECT_EQ(rxFree, pc::kFossilInputSize);
  EXPECT_EQ(rxUsed, 0);
  EXPECT_EQ(txFree, k.txFree);
  EXPECT_EQ(txUsed, k.txUsed);
  FlushBuffers(port, false, true);
  line->SetCts(true);
}

// With option 4000h the counts are exact; without it txFree is FFFFh or 0, depending on whether 90
// % is free. 300 queued bytes leave 1748 of 2048, or 85 %, hence 0. The fix takes a single used
// byte for none: 2047 free and 1 used become 2048 and 0.
INSTANTIATE_TEST_SUITE_P(
    Options, FossilCountsTest,
    ::testing::Values(
        // 1998 of 2048 free (97 %): "room"; the product with 100 needs 32 bits.
        CountsCase{"mostlyFree", 0xA077, 50, 0xFFFF, 50},
        CountsCase{"under90PercentFree", 0xA077, 300, 0, 300},
        CountsCase{"exactWithFix", 0xE077, 1, 2048, 0},
        CountsCase{"exactWithoutFix", 0x4077, 1, 2047, 1},
        CountsCase{"oneUsedCountsAsNoneWithFix", 0xA077, 1, 0xFFFF, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(FossilDriverTest, FlowControlAlwaysCarriesBothKinds) {
  ComPort port = Open();
  SetHardwareFlow(port, true, 0, 0, 0x02);
  EXPECT_EQ(LastPortError, errFossilHardwareFlow);
  SetHardwareFlow(port, true, 0, 0, 0x0A);
  SetSoftwareFlow(port, true, 0, 0, 0x03);
  SetHardwareFlow(port, false, 0, 0, 0);
  SetSoftwareFlow(port, false, 0, 0, 0);
  SetSoftwareFlow(port, true, 0, 0, 0x02);
  SetHardwareFlow(port, true, 0, 0, 0x0A);
  // Call 0Fh replaces the whole setting, so a change to one kind must repeat the other's bits. The
  // first request is refused and sends nothing. Then hardware gives 02h, software adds 09h for
  // 0Bh, hardware off leaves 09h, software off 00h, software one way 01h, and hardware again 03h.
  EXPECT_EQ(flowAls, (std::vector<uint8_t>{0x02, 0x0B, 0x09, 0x00, 0x01, 0x03}));
  EXPECT_EQ(HardwareFlowState(port), 1);
  EXPECT_EQ(SoftwareFlowState(port), 1);
}

TEST_F(FossilDriverTest, WhatAFossilCannotDoIs18911) {
  ComPort port = Open();
  bool dtr = false, rts = false;
  GetModemLines(port, dtr, rts);
  EXPECT_EQ(LastPortError, errNotWithFossil);
  // Both start false, so the call itself set them: along with the error it reports the lines as
  // on.
  EXPECT_TRUE(dtr && rts);
  SendBreak(port);
  EXPECT_EQ(LastPortError, errNotWithFossil);
  SetFlowChars(port, 'a', 'b', true);
  EXPECT_EQ(LastPortError, errNotWithFossil);
  SetPortResources(0, 0x2F8, 3, 0);
  EXPECT_EQ(LastPortError, errNotWithFossil);
}

TEST_F(FossilDriverTest, StartTransmitTouchesNoUart) {
  ComPort port = Open();
  // Sending by interrupt on a UART begins with a change to this register, so an unchanged value
  // shows that the chip was left alone.
  uint8_t ier = pc::PortIn(kCom1 + pc::uart_regs::kIer);
  StartTransmit(port);
  EXPECT_EQ(LastPortError, 0);
  EXPECT_EQ(pc::PortIn(kCom1 + pc::uart_regs::kIer), ier);
  Settle(2);
  EXPECT_TRUE(line->Transmitted().empty());
}

TEST_F(FossilDriverTest, DtrGoesThroughTheDriverAndRtsIsOnlyRecorded) {
  ComPort port = Open();
  SetModemLines(port, false, true);
  EXPECT_FALSE(line->Dtr());
  // 02h is the RTS bit with the DTR bit clear, matching the request.
  EXPECT_EQ(R(port)->modemControl, 0x02);
  SetModemLines(port, true, false);
  EXPECT_TRUE(line->Dtr());
  // RTS was asked to go off but stays on at the line, because the request ends in the record.
  EXPECT_TRUE(line->Rts());
}

TEST_F(FossilDriverTest, TheExitChainClosesAPortLeftOpen) {
  ComPort port = Open();
  ASSERT_FALSE(port.IsNil());
  // Works without the port variable; the registry alone leads it to the open port, and TearDown
  // then finds this position empty.
  ClosePortsAtExit();
  EXPECT_TRUE(PortRegistry[FirstFossilPosition].IsNil());
}

}  // namespace
