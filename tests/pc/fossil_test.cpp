// The resident FOSSIL driver through INT 14h, as a program calls it, over an emulated
// 16550A on a scripted line.
#include "pc/fossil.h"

#include <gtest/gtest.h>

#include <vector>

#include "host/host_clock.h"
#include "pc/clock.h"
#include "pc/com_ports.h"
#include "pc/cpu.h"
#include "pc/io.h"
#include "pc/machine.h"
#include "pc/memory.h"
#include "pc/pic.h"
#include "pc/scripted_line.h"
#include "pc/uart_regs.h"
#include "tests/support/case_names.h"
#include "tests/support/serial_machine.h"

namespace {

using namespace pc::uart_regs;
using serial_test::PumpUntil;

constexpr uint16_t kBase = 0x3F8;
constexpr uint8_t kVector = 0x0C;

class FossilTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pc::ResetMachine();
    pc::SetHostClock(&host::TheRealClock());
    pc::InstallPic();
    line.SetDcd(true);
    line.SetCts(true);
    line.SetDsr(true);
    ASSERT_TRUE(pc::AttachComPort(1, pc::UartModel::u16550a, kBase, 4, &line));
    // As the BBS left it: 38400 8N1, DTR and RTS up, no interrupts.
    serial_test::ProgramLine(kBase, 3, kLcr8N1);
    pc::PortOut(kBase + kMcr, kMcrDtr | kMcrRts);
    pc::InstallFossil();
  }
  void TearDown() override {
    pc::ReleaseFossilPorts();
    pc::DetachComPorts();
    pc::ResetMachine();
  }

  static pc::Registers Call(uint8_t ah, uint8_t al = 0, uint16_t dx = 0) {
    pc::Registers r;
    r.ah = ah;
    r.al = al;
    r.dx = dx;
    pc::Intr(0x14, r);
    return r;
  }
  static void Init() { ASSERT_EQ(Call(0x04).ax, 0x1954); }
  static uint8_t Reg(uint16_t reg) { return pc::PortIn(uint16_t(kBase + reg)); }
  // Function 1Bh into a buffer at 5000:0000.
  static std::vector<uint8_t> Info(uint16_t size = 19) {
    pc::Registers r;
    r.ah = 0x1B;
    r.cx = size;
    r.es = 0x5000;
    r.di = 0;
    pc::Intr(0x14, r);
    std::vector<uint8_t> v;
    for (uint16_t i = 0; i < r.ax; ++i) v.push_back(pc::PeekB(0x5000, i));
    return v;
  }
  static uint16_t Word(const std::vector<uint8_t>& v, size_t at) {
    return uint16_t(v[at] | v[at + 1] << 8);
  }

  pc::ScriptedLine line;
};

TEST_F(FossilTest, InitialiseAnswersWithTheSignatureAndTakesTheChip) {
  pc::FarPtr before = pc::GetVector(kVector);
  pc::Registers r = Call(0x04);
  EXPECT_EQ(r.ax, 0x1954);
  EXPECT_EQ(r.bl, 0x1B) << "highest function";
  EXPECT_EQ(r.bh, 5) << "FOSSIL revision";
  EXPECT_NE(pc::GetVector(kVector), before);
  EXPECT_EQ(Reg(kMcr) & (kMcrDtr | kMcrOut2), kMcrDtr | kMcrOut2);
  EXPECT_NE(Reg(kIer) & kIerRxData, 0);
  EXPECT_EQ(pc::PortIn(0x21) & 0x10, 0) << "IRQ 4 unmasked";
}

TEST_F(FossilTest, APortWithNoChipIsNotAnswered) {
  pc::Registers r = Call(0x04, 0x33, 1);  // COM2: nothing there
  EXPECT_EQ(r.ax, 0x0433);
  EXPECT_EQ(Call(0x03, 0x44, 9).ax, 0x0344);
}

TEST_F(FossilTest, BeforeInitialiseAndAfterReleaseTheChipIsAsTheProgramLeftIt) {
  pc::FarPtr vector = pc::GetVector(kVector);
  uint8_t mask = pc::PortIn(0x21);
  // Nothing but 04h touches the chip before it.
  EXPECT_EQ(Call(0x03, 0x12).ax, 0x0312);
  EXPECT_EQ(Reg(kIer), 0);
  Init();
  Call(0x00, 0xE3);  // 9600 8N1
  EXPECT_EQ(line.Settings().baud, 9600u);
  Call(0x05);
  EXPECT_EQ(Reg(kIer), 0);
  EXPECT_EQ(Reg(kMcr), kMcrDtr | kMcrRts);
  EXPECT_EQ(Reg(kLcr), kLcr8N1);
  EXPECT_EQ(line.Settings().baud, 38400u);
  EXPECT_EQ(pc::GetVector(kVector), vector);
  EXPECT_EQ(pc::PortIn(0x21), mask);
  // And it no longer answers for the port.
  EXPECT_EQ(Call(0x03, 0x12).ax, 0x0312);
}

TEST_F(FossilTest, TheProgramsEndGivesTheChipBack) {
  pc::FarPtr vector = pc::GetVector(kVector);
  Init();
  pc::ReleaseFossilPorts();
  EXPECT_EQ(pc::GetVector(kVector), vector);
  EXPECT_EQ(Reg(kIer), 0);
}

TEST_F(FossilTest, AnUnknownFunctionLeavesTheRegistersAlone) {
  Init();
  pc::Registers r;
  r.ax = 0x3A5A;
  r.bx = 0x1234;
  r.cx = 0x5678;
  r.dx = 0;
  r.es = 0x4321;
  r.di = 0x8765;
  pc::Registers before = r;
  pc::Intr(0x14, r);
  EXPECT_EQ(r.ax, before.ax);
  EXPECT_EQ(r.bx, before.bx);
  EXPECT_EQ(r.cx, before.cx);
  EXPECT_EQ(r.es, before.es);
  EXPECT_EQ(r.di, before.di);
}
using testsupport::PrintTo;

struct LineCase {
  const char* name;
  uint8_t al;
  uint32_t baud;
  uint8_t dataBits;
  char parity;
  uint8_t stopBits;
};

class FossilLineTest : public FossilTest, public ::testing::WithParamInterface<LineCase> {};

TEST_P(FossilLineTest, SetsTheChipsSpeedAndFraming) {
  Init();
  pc::Registers r = Call(0x00, GetParam().al);
  EXPECT_NE(r.ax, 0x0000 | GetParam().al) << "a status comes back";
  const pc::LineSettings& s = line.Settings();
  EXPECT_EQ(s.baud, GetParam().baud);
  EXPECT_EQ(s.dataBits, GetParam().dataBits);
  EXPECT_EQ(s.parity, GetParam().parity);
  EXPECT_EQ(s.stopBits, GetParam().stopBits);
}

INSTANTIATE_TEST_SUITE_P(Codes, FossilLineTest,
                         ::testing::Values(LineCase{"b38400_8N1", 0x23, 38400, 8, 'N', 1},
                                           LineCase{"b2400_7E1", 0xBA, 2400, 7, 'E', 1},
                                           LineCase{"b300_8O2", 0x4F, 300, 8, 'O', 2},
                                           LineCase{"b19200_5N1_parity2IsNone", 0x10, 19200, 5, 'N',
                                                    1}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(FossilTest, BytesTravelBothWaysThroughTheBuffers) {
  Init();
  line.QueueRx({'h', 'i'});
  ASSERT_TRUE(PumpUntil([] { return Call(0x03).ah & 0x01; }));
  pc::Registers peek = Call(0x0C);
  EXPECT_EQ(peek.ax, 'h');
  ASSERT_TRUE(PumpUntil([] { return Call(0x0C).ax != 0xFFFF && Call(0x03).ah & 0x01; }));
  EXPECT_EQ(Call(0x02).ax, 'h');
  ASSERT_TRUE(PumpUntil([] { return Call(0x03).ah & 0x01; }));
  EXPECT_EQ(Call(0x02).ax, 'i');
  EXPECT_EQ(Call(0x0C).ax, 0xFFFF);
  EXPECT_EQ(Call(0x0B, 'o').ax, 1);
  Call(0x01, 'k');
  ASSERT_TRUE(PumpUntil([&] { return line.Transmitted().size() == 2; }));
  EXPECT_EQ(line.Transmitted(), (std::vector<uint8_t>{'o', 'k'}));
  ASSERT_TRUE(PumpUntil([] { return Call(0x03).ah & 0x40; })) << "output empty";
}

TEST_F(FossilTest, StatusShowsCarrierAndTheAlwaysSetBit) {
  Init();
  EXPECT_EQ(Call(0x03).al & 0x88, 0x88);
  line.SetDcd(false);
  pc::Service();
  EXPECT_EQ(Call(0x03).al & 0x88, 0x08);
}

TEST_F(FossilTest, ReceiveWithWaitEndsWhenTheCarrierDrops) {
  Init();
  line.SetDcd(false);
  EXPECT_EQ(Call(0x02).ax, 0xFFFF);
}

TEST_F(FossilTest, TransmitWithWaitEndsWhenTheCarrierDrops) {
  Init();
  line.Refuse();  // nothing leaves: the output fills
  for (int i = 0; i < pc::kFossilOutputSize + 32; ++i) Call(0x0B, 'x');
  EXPECT_EQ(Call(0x0B, 'x').ax, 0) << "full: not taken";
  line.SetDcd(false);
  pc::Registers r = Call(0x01, 'y');
  EXPECT_NE(r.ah & 0x80, 0) << "timed out";
}

TEST_F(FossilTest, DriverInformationGivesTheSizesAndTheSpeed) {
  Init();
  std::vector<uint8_t> v = Info(21);
  ASSERT_EQ(v.size(), 19u);
  EXPECT_EQ(Word(v, 0), 19);
  EXPECT_EQ(v[2], 5);
  EXPECT_EQ(Word(v, 8), pc::kFossilInputSize);
  EXPECT_EQ(Word(v, 10), pc::kFossilInputSize);
  EXPECT_EQ(Word(v, 12), pc::kFossilOutputSize);
  EXPECT_EQ(Word(v, 14), pc::kFossilOutputSize);
  EXPECT_EQ(v[18] >> 5, 1) << "38400";
  // The name it points at.
  pc::FarPtr id(Word(v, 6), Word(v, 4));
  EXPECT_EQ(pc::PeekB(id), 'V');
  EXPECT_EQ(Info(4).size(), 4u) << "no more than asked for";
}

TEST_F(FossilTest, PurgesEmptyTheBuffers) {
  Init();
  line.Refuse();
  Call(0x0B, 'a');
  Call(0x0B, 'b');
  line.QueueRx({'1', '2', '3'});
  ASSERT_TRUE(PumpUntil([] { return Word(Info(), 10) == pc::kFossilInputSize - 3; }));
  Call(0x0A);
  EXPECT_EQ(Word(Info(), 10), pc::kFossilInputSize);
  Call(0x09);
  EXPECT_EQ(Word(Info(), 14), pc::kFossilOutputSize);
  line.Accept();
}

TEST_F(FossilTest, DtrFollowsFunction06) {
  Init();
  Call(0x06, 0);
  EXPECT_FALSE(line.Dtr());
  Call(0x06, 1);
  EXPECT_TRUE(line.Dtr());
}

TEST_F(FossilTest, ThePeersXoffHoldsTheOutputUntilXon) {
  Init();
  Call(0x0F, 0x01);
  line.QueueRx({0x13});
  // Taken from the chip by the driver's handler.
  ASSERT_TRUE(PumpUntil([&] { return line.RxPending() == 0 && !(Reg(kLsr) & kLsrDataReady); }));
  Call(0x0B, 'w');
  serial_test::Settle(10);
  EXPECT_TRUE(line.Transmitted().empty());
  line.QueueRx({0x11});
  ASSERT_TRUE(PumpUntil([&] { return line.Transmitted().size() == 1; }));
  EXPECT_EQ(Call(0x03).ah & 0x01, 0) << "XON and XOFF are not input";
}

TEST_F(FossilTest, CtsLowHoldsTheOutputWithRtsCts) {
  Init();
  Call(0x0F, 0x02);
  line.SetCts(false);
  serial_test::Settle(5);
  Call(0x0B, 'c');
  serial_test::Settle(10);
  EXPECT_TRUE(line.Transmitted().empty());
  line.SetCts(true);
  ASSERT_TRUE(PumpUntil([&] { return line.Transmitted().size() == 1; }));
}

struct FillCase {
  const char* name;
  uint8_t flow;
  bool rtsDrops;
  bool xoffSent;
};

class FossilInputFlowTest : public FossilTest, public ::testing::WithParamInterface<FillCase> {};

// Input filling past three quarters tells the peer to stop as 0Fh asked; taking it
// below half lets the peer go on.
TEST_P(FossilInputFlowTest, HoldsThePeerAsAsked) {
  serial_test::ProgramLine(kBase, 1, kLcr8N1);  // 115200: the fill goes quickly
  Init();
  Call(0x0F, GetParam().flow);
  const size_t fill = pc::kFossilInputSize * 3 / 4;
  line.QueueRx(std::vector<uint8_t>(fill, 'f'));
  ASSERT_TRUE(PumpUntil([&] { return line.RxPending() == 0; }, 20000));
  // Whether the peer is told c: waits for it when it is due, looks briefly when not.
  auto told = [&](uint8_t c) {
    std::vector<uint8_t> sent;
    PumpUntil(
        [&] {
          auto more = line.TakeTransmitted();
          sent.insert(sent.end(), more.begin(), more.end());
          return !sent.empty();
        },
        GetParam().xoffSent ? 3000 : 20);
    return sent == std::vector<uint8_t>{c};
  };
  EXPECT_EQ(told(0x13), GetParam().xoffSent);
  // The chip's FIFO reaches the driver's buffer a moment after the line is empty.
  if (GetParam().rtsDrops) {
    EXPECT_TRUE(PumpUntil([&] { return !line.Rts(); }));
  }
  serial_test::Settle(2);
  EXPECT_EQ(!line.Rts(), GetParam().rtsDrops);
  for (size_t i = 0; i < fill - pc::kFossilInputSize / 2; ++i) Call(0x02);
  EXPECT_EQ(told(0x11), GetParam().xoffSent);
  EXPECT_TRUE(PumpUntil([&] { return line.Rts(); }));
}

INSTANTIATE_TEST_SUITE_P(Kinds, FossilInputFlowTest,
                         ::testing::Values(FillCase{"none", 0x00, false, false},
                                           FillCase{"rtsCts", 0x02, true, false},
                                           FillCase{"xonXoff", 0x08, false, true},
                                           FillCase{"both", 0x0A, true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
