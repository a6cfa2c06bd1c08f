// The resident FOSSIL driver through INT 14h, as a program calls it, over an emulated
// 16550A on a scripted line.
#include "pc/fossil.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/host_clock.h"
#include "pc/clock.h"
#include "pc/com_ports.h"
#include "pc/cpu.h"
#include "pc/fossil_abi.h"
#include "pc/io.h"
#include "pc/keyboard.h"
#include "pc/machine.h"
#include "pc/memory.h"
#include "pc/pic.h"
#include "pc/pic_regs.h"
#include "pc/scripted_line.h"
#include "pc/uart_regs.h"
#include "pc/video.h"
#include "tests/support/case_names.h"
#include "tests/support/serial_machine.h"

namespace {

using namespace pc::uart_regs;
using namespace pc::fossil_abi;
using serial_test::PumpUntil;

// COM1's usual address. Its IRQ 4 arrives at vector 0Ch because the master controller's lines
// start at vector 8.
constexpr uint16_t kBase = 0x3F8;
constexpr uint8_t kVector = 0x0C;

class FossilTest : public ::testing::Test {
 protected:
  // The modem signals are raised before the port is attached, so the chip sees a carrier from the
  // start. Divisor 3 gives 115200 / 3 = 38400. The driver is installed last, over a chip already
  // programmed, since the release tests expect these very settings back.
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
  // The driver goes first, because giving the chip back needs the port still attached. The port
  // goes before the line member it points to is destroyed.
  void TearDown() override {
    pc::ReleaseFossilPorts();
    pc::DetachComPorts();
    pc::ResetMachine();
  }

  // DX 0 is COM1. A call nobody answers leaves AX as it went in, so such tests expect the function
  // number in AH and their own marker in AL.
  static pc::Registers Call(uint8_t ah, uint8_t al = 0, uint16_t dx = 0) {
    pc::Registers r;
    r.ah = ah;
    r.al = al;
    r.dx = dx;
    pc::Intr(0x14, r);
    return r;
  }
  // The assertion ends only this helper, not the calling test, though the failure is still
  // recorded.
  static void Init() { ASSERT_EQ(Call(kFnInitialise).ax, kSignature); }
  static uint8_t Reg(uint16_t reg) { return pc::PortIn(uint16_t(kBase + reg)); }
  // Function 1Bh into a buffer at 5000:0000.
  static std::vector<uint8_t> Info(uint16_t size = 19) {
    // CX is the room in the buffer, and AX comes back as the number of bytes written, so the
    // vector's size shows how much the driver really gave.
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
  // Low byte first, as the PC stores words. The caller must know that at + 1 lies inside the
  // vector.
  static uint16_t Word(const std::vector<uint8_t>& v, size_t at) {
    return uint16_t(v[at] | v[at + 1] << 8);
  }

  // The port keeps a pointer to this line, and the tests play the modem and the peer through it.
  pc::ScriptedLine line;
};

TEST_F(FossilTest, InitialiseAnswersWithTheSignatureAndTakesTheChip) {
  pc::FarPtr before = pc::GetVector(kVector);
  pc::Registers r = Call(kFnInitialise);
  EXPECT_EQ(r.ax, kSignature);
  EXPECT_EQ(r.bl, 0x1B) << "highest function";
  EXPECT_EQ(r.bh, 5) << "FOSSIL revision";
  EXPECT_NE(pc::GetVector(kVector), before);
  // OUT2 matters as much as DTR: on a PC it connects the chip's interrupt output to the interrupt
  // controller.
  EXPECT_EQ(Reg(kMcr) & (kMcrDtr | kMcrOut2), kMcrDtr | kMcrOut2);
  EXPECT_NE(Reg(kIer) & kIerRxData, 0);
  // A set bit in the mask holds an IRQ back, so bit 4 must be clear.
  EXPECT_EQ(pc::PortIn(pc::pic_regs::kMasterMask) & 0x10, 0) << "IRQ 4 unmasked";
}

TEST_F(FossilTest, APortWithNoChipIsNotAnswered) {
  // AX returns as it was sent: AH 04h, the function, and AL 33h, the marker.
  pc::Registers r = Call(kFnInitialise, 0x33, 1);  // COM2: nothing there
  EXPECT_EQ(r.ax, 0x0433);
  EXPECT_EQ(Call(kFnStatus, 0x44, 9).ax, 0x0344);
}

// Vector and interrupt mask are noted before anything else, so the end of the test can compare
// them with what the release leaves behind.
TEST_F(FossilTest, BeforeInitialiseAndAfterReleaseTheChipIsAsTheProgramLeftIt) {
  pc::FarPtr vector = pc::GetVector(kVector);
  uint8_t mask = pc::PortIn(pc::pic_regs::kMasterMask);
  // Nothing but 04h touches the chip before it.
  EXPECT_EQ(Call(kFnStatus, 0x12).ax, 0x0312);
  EXPECT_EQ(Reg(kIer), 0);
  Init();
  // E3h is 111 00 0 11 in bits: 9600, no parity, one stop bit, eight data bits. The speed is
  // changed so the release has something to undo: 38400 must return, not 9600.
  Call(kFnSetLine, 0xE3);  // 9600 8N1
  EXPECT_EQ(line.Settings().baud, 9600u);
  Call(kFnRelease);
  EXPECT_EQ(Reg(kIer), 0);
  EXPECT_EQ(Reg(kMcr), kMcrDtr | kMcrRts);
  EXPECT_EQ(Reg(kLcr), kLcr8N1);
  EXPECT_EQ(line.Settings().baud, 38400u);
  EXPECT_EQ(pc::GetVector(kVector), vector);
  EXPECT_EQ(pc::PortIn(pc::pic_regs::kMasterMask), mask);
  // And it no longer answers for the port.
  EXPECT_EQ(Call(kFnStatus, 0x12).ax, 0x0312);
}

// The same restoration without function 05h, for a program that ends while still holding the port.
TEST_F(FossilTest, TheProgramsEndGivesTheChipBack) {
  pc::FarPtr vector = pc::GetVector(kVector);
  Init();
  pc::ReleaseFossilPorts();
  EXPECT_EQ(pc::GetVector(kVector), vector);
  EXPECT_EQ(Reg(kIer), 0);
}

// Each register gets a value of its own, so a driver that cleared or reused one would show. 3Ah in
// AH is the number not known to the driver.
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

// The code in al has the speed in its top three bits, then two for parity, one for stop bits and
// two for the data length.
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
  pc::Registers r = Call(kFnSetLine, GetParam().al);
  // The function number is 0, so an ignored call would return AX equal to the code itself. Any
  // difference means a status was set.
  EXPECT_NE(r.ax, 0x0000 | GetParam().al) << "a status comes back";
  const pc::LineSettings& s = line.Settings();
  EXPECT_EQ(s.baud, GetParam().baud);
  EXPECT_EQ(s.dataBits, GetParam().dataBits);
  EXPECT_EQ(s.parity, GetParam().parity);
  EXPECT_EQ(s.stopBits, GetParam().stopBits);
}

// BAh is 101 11 0 10: 2400, even, one stop bit, seven data bits. 4Fh is 010 01 1 11: 300, odd, two
// stop bits, eight data bits. In 10h the parity field is 2, which sets no parity just as 0 does.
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
  // Bit 0 of AH says that input is waiting. It has to be waited for, as bytes cross the line at
  // the emulated speed.
  ASSERT_TRUE(PumpUntil([] { return Call(kFnStatus).ah & 0x01; }));
  pc::Registers peek = Call(kFnPeek);
  EXPECT_EQ(peek.ax, 'h');
  ASSERT_TRUE(PumpUntil([] { return Call(kFnPeek).ax != 0xFFFF && Call(kFnStatus).ah & 0x01; }));
  // The same 'h' that the peeks returned: a peek leaves the byte in the buffer, and only this call
  // takes it out.
  EXPECT_EQ(Call(kFnReceiveWait).ax, 'h');
  ASSERT_TRUE(PumpUntil([] { return Call(kFnStatus).ah & 0x01; }));
  EXPECT_EQ(Call(kFnReceiveWait).ax, 'i');
  EXPECT_EQ(Call(kFnPeek).ax, 0xFFFF);
  // 1 means the byte was taken into the output buffer, not that it has been sent; the wait below
  // covers the sending.
  EXPECT_EQ(Call(kFnTransmitNoWait, 'o').ax, 1);
  Call(kFnTransmitWait, 'k');
  ASSERT_TRUE(PumpUntil([&] { return line.Transmitted().size() == 2; }));
  EXPECT_EQ(line.Transmitted(), (std::vector<uint8_t>{'o', 'k'}));
  ASSERT_TRUE(PumpUntil([] { return Call(kFnStatus).ah & 0x40; })) << "output empty";
}

// In AL bit 7 is the carrier and bit 3 is set regardless, so the masked value goes from 88h to
// 08h.
TEST_F(FossilTest, StatusShowsCarrierAndTheAlwaysSetBit) {
  Init();
  EXPECT_EQ(Call(kFnStatus).al & 0x88, 0x88);
  line.SetDcd(false);
  // Lets the machine take in the changed signal before the status is read.
  pc::Service();
  EXPECT_EQ(Call(kFnStatus).al & 0x88, 0x08);
}

// With no input and no carrier nothing could end the wait, so the call has to give up by itself
// and return FFFFh. A driver that kept waiting would hang the test.
TEST_F(FossilTest, ReceiveWithWaitEndsWhenTheCarrierDrops) {
  Init();
  line.SetDcd(false);
  EXPECT_EQ(Call(kFnReceiveWait).ax, 0xFFFF);
}

TEST_F(FossilTest, TransmitWithWaitEndsWhenTheCarrierDrops) {
  Init();
  line.Refuse();  // nothing leaves: the output fills
  // More calls than the buffer has room for, because the chip takes some bytes out of it into its
  // own FIFO before it stalls.
  for (int i = 0; i < pc::kFossilOutputSize + 32; ++i) Call(kFnTransmitNoWait, 'x');
  EXPECT_EQ(Call(kFnTransmitNoWait, 'x').ax, 0) << "full: not taken";
  line.SetDcd(false);
  // The buffer is full and cannot drain, so only the lost carrier can end this call. Bit 7 of AH
  // reports the byte as not sent.
  pc::Registers r = Call(kFnTransmitWait, 'y');
  EXPECT_NE(r.ah & 0x80, 0) << "timed out";
}

TEST_F(FossilTest, DriverInformationGivesTheSizesAndTheSpeed) {
  Init();
  // Asks for more than the block holds: 21 bytes wanted, 19 given. The call with 4 at the end
  // covers the opposite case.
  std::vector<uint8_t> v = Info(21);
  ASSERT_EQ(v.size(), 19u);
  EXPECT_EQ(Word(v, 0), 19);
  EXPECT_EQ(v[2], 5);
  EXPECT_EQ(Word(v, 8), pc::kFossilInputSize);
  EXPECT_EQ(Word(v, 10), pc::kFossilInputSize);
  EXPECT_EQ(Word(v, 12), pc::kFossilOutputSize);
  EXPECT_EQ(Word(v, 14), pc::kFossilOutputSize);
  // The top three bits use the same speed code as function 00h, where 001 is 38400.
  EXPECT_EQ(v[18] >> 5, 1) << "38400";
  // The name it points at.
  pc::FarPtr id(Word(v, 6), Word(v, 4));
  EXPECT_EQ(pc::PeekB(id), 'V');
  EXPECT_EQ(Info(4).size(), 4u) << "no more than asked for";
}

TEST_F(FossilTest, PurgesEmptyTheBuffers) {
  Init();
  // A line that takes nothing keeps the two bytes from leaving by themselves, so the purge has
  // something to remove.
  line.Refuse();
  Call(kFnTransmitNoWait, 'a');
  Call(kFnTransmitNoWait, 'b');
  line.QueueRx({'1', '2', '3'});
  // The free count falls by three once all the bytes are in the driver's buffer. Purging sooner
  // could miss some still on their way.
  ASSERT_TRUE(PumpUntil([] { return Word(Info(), 10) == pc::kFossilInputSize - 3; }));
  Call(kFnPurgeInput);
  EXPECT_EQ(Word(Info(), 10), pc::kFossilInputSize);
  Call(kFnPurgeOutput);
  EXPECT_EQ(Word(Info(), 14), pc::kFossilOutputSize);
  line.Accept();
}

TEST_F(FossilTest, DtrFollowsFunction06) {
  Init();
  Call(kFnDtr, 0);
  EXPECT_FALSE(line.Dtr());
  Call(kFnDtr, 1);
  EXPECT_TRUE(line.Dtr());
}

TEST_F(FossilTest, ThePeersXoffHoldsTheOutputUntilXon) {
  Init();
  // Bit 0 makes the driver obey XON and XOFF coming from the peer.
  Call(kFnFlowControl, 0x01);
  line.QueueRx({0x13});
  // Taken from the chip by the driver's handler.
  ASSERT_TRUE(PumpUntil([&] { return line.RxPending() == 0 && !(Reg(kLsr) & kLsrDataReady); }));
  Call(kFnTransmitNoWait, 'w');
  serial_test::Settle(10);
  EXPECT_TRUE(line.Transmitted().empty());
  line.QueueRx({0x11});
  ASSERT_TRUE(PumpUntil([&] { return line.Transmitted().size() == 1; }));
  EXPECT_EQ(Call(kFnStatus).ah & 0x01, 0) << "XON and XOFF are not input";
}

// Flow bit 1 ties the output to CTS. The byte is accepted into the buffer while CTS is low and
// leaves by itself once the signal returns.
TEST_F(FossilTest, CtsLowHoldsTheOutputWithRtsCts) {
  Init();
  Call(kFnFlowControl, 0x02);
  line.SetCts(false);
  serial_test::Settle(5);
  Call(kFnTransmitNoWait, 'c');
  serial_test::Settle(10);
  EXPECT_TRUE(line.Transmitted().empty());
  line.SetCts(true);
  ASSERT_TRUE(PumpUntil([&] { return line.Transmitted().size() == 1; }));
}

// The flow bits combine: 02h is RTS/CTS and 08h has the driver send XOFF and XON itself, so 0Ah
// expects both signs at once.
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
  Call(kFnFlowControl, GetParam().flow);
  const size_t fill = pc::kFossilInputSize * 3 / 4;
  // The fill is exactly three quarters, the point at which the peer must be stopped. None of it is
  // read until the stop has been checked.
  line.QueueRx(std::vector<uint8_t>(fill, 'f'));
  ASSERT_TRUE(PumpUntil([&] { return line.RxPending() == 0; }, 20000));
  // Whether the peer is told c: waits for it when it is due, looks briefly when not.
  auto told = [&](uint8_t c) {
    // Bytes are taken from the line as they come, and the result is true only for exactly one byte
    // equal to c. When nothing is due the short wait runs out, sent stays empty and the answer is
    // false.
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
  // Takes a quarter of the buffer, leaving it half full. With a size of 4096, for instance, 3072
  // went in, 1024 are read and 2048 remain, which must be enough to let the peer go on.
  for (size_t i = 0; i < fill - pc::kFossilInputSize / 2; ++i) Call(kFnReceiveWait);
  EXPECT_EQ(told(0x11), GetParam().xoffSent);
  // Holds in all four cases: RTS is either raised again or was never lowered.
  EXPECT_TRUE(PumpUntil([&] { return line.Rts(); }));
}

INSTANTIATE_TEST_SUITE_P(Kinds, FossilInputFlowTest,
                         ::testing::Values(FillCase{"none", 0x00, false, false},
                                           FillCase{"rtsCts", 0x02, true, false},
                                           FillCase{"xonXoff", 0x08, false, true},
                                           FillCase{"both", 0x0A, true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- The functions that are the machine's, whatever port DX names ----

class FossilMachineTest : public FossilTest {
 protected:
  // These functions reach the BIOS keyboard and screen, so both are installed on top of the serial
  // setup. The kind of display matters for the 50-line test.
  void SetUp() override {
    FossilTest::SetUp();
    pc::InstallKeyboard();
    pc::InstallVideo(pc::VideoKind::Vga);
  }
  void TearDown() override {
    // The handler is held outside the fixture, so it is removed here, before the base class takes
    // the port and the machine down.
    pc::SetFossilRebootHandler(nullptr);
    FossilTest::TearDown();
  }
};

// A program that wants only the keyboard, screen and tick functions names no port.
TEST_F(FossilMachineTest, InitialiseForNoPortAnswersAndTakesNoChip) {
  pc::FarPtr vector = pc::GetVector(kVector);
  // BX asks for the break flag and ES:CX gives its address, 5000:0300 here. The vector and the
  // chip's interrupt register must stay as they were, since no port is named.
  pc::Registers r;
  r.ah = kFnInitialise;
  r.dx = kNoPort;
  r.bx = kBreakFlagRequest;
  r.es = 0x5000;
  r.cx = 0x0300;
  pc::Intr(0x14, r);
  EXPECT_EQ(r.ax, kSignature);
  EXPECT_EQ(r.bl, kHighestFunction);
  EXPECT_EQ(pc::GetVector(kVector), vector);
  EXPECT_EQ(Reg(kIer), 0);
  EXPECT_EQ(Call(kFnStatus, 0x44, kNoPort).ax, 0x0344) << "no port functions for it";
  // The break flag it asked for counts Ctrl+C from the keyboard.
  pc::PokeB(0x5000, 0x0300, 0);
  // 03h is the character for Ctrl+C and 2Eh the scan code of the C key. The flag changes when the
  // key is read, not when it is pushed.
  ASSERT_TRUE(pc::PushKey(0x03, 0x2E, 0));
  Call(kFnKeyboardRead);
  EXPECT_EQ(pc::PeekB(0x5000, 0x0300), 1);
}

// The screen's height follows the mode: 25, or 50 with the 8x8 font on a VGA.
TEST_F(FossilMachineTest, DriverInformationGivesTheScreensRows) {
  Init();
  EXPECT_EQ(Info()[kInfoScreenHeight], 25);
  pc::Registers font;
  // 1112h loads the 8x8 font: 400 scan lines give 50 rows of 8. Setting mode 3 afterwards brings
  // the 16-line font and 25 rows back.
  font.ax = 0x1112;
  pc::Intr(0x10, font);
  EXPECT_EQ(Info()[kInfoScreenHeight], 50);
  pc::Registers mode;
  mode.ax = 0x0003;
  pc::Intr(0x10, mode);
  EXPECT_EQ(Info()[kInfoScreenHeight], 25);
}

TEST_F(FossilMachineTest, TimerInformationIsThePcsTick) {
  // DX holds no valid port, yet the call is answered, and without Init. The rounded figures fit
  // together: about 18.2 ticks a second are about 55 ms each.
  pc::Registers r = Call(kFnTimerInfo, 0, 0x1234);
  EXPECT_EQ(r.al, 0x1C) << "the user timer interrupt";
  EXPECT_EQ(r.ah, 18) << "ticks a second";
  EXPECT_EQ(r.dx, 55) << "milliseconds a tick";
}

TEST_F(FossilMachineTest, KeyboardPeekLeavesTheKeyAndReadTakesIt) {
  EXPECT_EQ(Call(kFnKeyboardPeek).ax, 0xFFFF) << "nothing typed";
  ASSERT_TRUE(pc::PushKey('a', 0x1E, 0));
  ASSERT_TRUE(pc::PushKey(0, 0x3B, 0));  // F1: the scan code in AH, AL 0
  // The scan code is in AH and the character in AL: 1Eh and 61h for 'a'. F1 has no character, so
  // its word is 3B00h.
  EXPECT_EQ(Call(kFnKeyboardPeek).ax, 0x1E61);
  EXPECT_EQ(Call(kFnKeyboardPeek).ax, 0x1E61) << "still there";
  EXPECT_EQ(Call(kFnKeyboardRead).ax, 0x1E61);
  EXPECT_EQ(Call(kFnKeyboardRead).ax, 0x3B00);
  EXPECT_EQ(Call(kFnKeyboardPeek).ax, 0xFFFF);
}

TEST_F(FossilMachineTest, AControlCReadFromTheKeyboardCountsInTheProgramsFlag) {
  const pc::FarPtr flag(0x5000, 0x0100);
  pc::PokeB(flag, 0);
  pc::Registers r;
  r.ah = kFnInitialise;
  r.bx = kBreakFlagRequest;
  r.es = flag.seg;
  r.cx = flag.ofs;
  pc::Intr(0x14, r);
  ASSERT_EQ(r.ax, kSignature);
  // All three have the same scan code, so only the character can decide. Two of them are 03h, and
  // the flag must end at 2, not 3.
  for (uint8_t c : {0x03, 0x78, 0x03}) ASSERT_TRUE(pc::PushKey(c, 0x2E, 0));
  EXPECT_EQ(Call(kFnKeyboardPeek).al, 0x03);
  EXPECT_EQ(pc::PeekB(flag), 0) << "a look is not a read";
  for (int i = 0; i < 3; ++i) Call(kFnKeyboardRead);
  EXPECT_EQ(pc::PeekB(flag), 2);
}

TEST_F(FossilMachineTest, CursorAndScreenWritesGoThroughTheBios) {
  // DH is the row and DL the column. Writing one character moves the cursor from column 10 to 11,
  // hence 050Bh below.
  Call(kFnSetCursor, 0, 0x050A);  // row 5, column 10
  EXPECT_EQ(Call(kFnGetCursor).dx, 0x050A);
  Call(kFnBiosWrite, 'Z');
  EXPECT_EQ(pc::VideoChar(5, 10), 'Z');
  EXPECT_EQ(Call(kFnGetCursor).dx, 0x050B);
}

// What an ANSI driver hooked into DOS's console output would be handed.
std::string dosConsole;
// Takes the place of INT 21h and keeps only what comes through function 02h, so output by another
// route would be missing from the string.
void DosCharOutWatch(pc::Registers& r) {
  if (r.ah == 0x02) dosConsole += char(r.dl);
}

TEST_F(FossilMachineTest, AnsiWritesGoThroughDosCharacterOutput) {
  dosConsole.clear();
  pc::SetVector(0x21, pc::RomRoutine(DosCharOutWatch));
  // Each byte goes through separately, escape included, and must come out unchanged and in order.
  for (char c : std::string("\x1b[1mA")) Call(kFnAnsiWrite, uint8_t(c));
  EXPECT_EQ(dosConsole, "\x1b[1mA");
}

// At namespace scope, because the routine on the chain is a plain function with no other way to
// reach a test's data. Each test that uses it sets it to 0 first.
int ticksSeen = 0;
void CountTick(pc::Registers&) {
  ++ticksSeen;
}

// Call cannot be used for this function: the routine's address goes in ES:DX, and Call does not
// set ES.
pc::Registers TickChain(uint8_t al, pc::FarPtr routine) {
  pc::Registers r;
  r.ah = kFnTickChain;
  r.al = al;
  r.es = routine.seg;
  r.dx = routine.ofs;
  pc::Intr(0x14, r);
  return r;
}

TEST_F(FossilMachineTest, ARoutineOnTheTickChainIsCalledEveryTickUntilTakenOut) {
  pc::DateTime start;
  start.year = 2024;
  // Ten in the morning keeps midnight far away, so the tick count does not start again from 0
  // between the two readings.
  start.hour = 10;
  pc::StartClockAt(start, 20.0);  // about 360 ticks a second
  ticksSeen = 0;
  pc::FarPtr routine = pc::RomRoutine(CountTick);
  ASSERT_EQ(TickChain(kTickAdd, routine).ax, kTickDone);
  int32_t first = pc::TicksSinceMidnight();
  ASSERT_TRUE(PumpUntil([] { return ticksSeen >= 10; }));
  // The extra 1 allows for a tick that falls after the routine was added but before first was
  // read.
  EXPECT_LE(ticksSeen, pc::TicksSinceMidnight() - first + 1) << "once a tick, no more";
  ASSERT_EQ(TickChain(kTickRemove, routine).ax, kTickDone);
  int seen = ticksSeen;
  serial_test::Settle(50);
  EXPECT_EQ(ticksSeen, seen);
  // The routine was added once and has been removed, so a second removal must be refused.
  EXPECT_EQ(TickChain(kTickRemove, routine).ax, kTickRefused) << "not on the chain";
  EXPECT_EQ(TickChain(7, routine).ax, kTickRefused) << "neither add nor remove";
}

TEST_F(FossilMachineTest, TheTickChainHasRoomForEightAndEmptiesAtTheProgramsEnd) {
  pc::StartClockAt(pc::ClockNow(), 20.0);
  ticksSeen = 0;
  pc::FarPtr routine = pc::RomRoutine(CountTick);
  // The same routine is accepted eight times, each taking a place of its own; duplicates are not
  // merged.
  for (int i = 0; i < 8; ++i) ASSERT_EQ(TickChain(kTickAdd, routine).ax, kTickDone) << i;
  EXPECT_EQ(TickChain(kTickAdd, routine).ax, kTickRefused) << "a ninth";
  ASSERT_TRUE(PumpUntil([] { return ticksSeen >= 8; }));
  // Releasing the ports empties the chain too, though no port was ever initialised here. The count
  // must stand still afterwards.
  pc::ReleaseFossilPorts();
  int seen = ticksSeen;
  serial_test::Settle(50);
  EXPECT_EQ(ticksSeen, seen);
}

// Carries the program's end out of the tick as an exception, past the interrupt code in between.
struct ProgramEnded {};
void EndTheProgram(pc::Registers&) {
  throw ProgramEnded{};
}

// A routine on the chain that ends the program unwinds through the tick; the exit
// code after it runs with interrupts on, as it needs them to drain the line.
TEST_F(FossilMachineTest, ARoutineThatEndsTheProgramLeavesInterruptsOn) {
  pc::StartClockAt(pc::ClockNow(), 20.0);
  ASSERT_EQ(TickChain(kTickAdd, pc::RomRoutine(EndTheProgram)).ax, kTickDone);
  bool ended = false;
  try {
    // The condition is never true, so the loop is left either by the exception or when the limit
    // runs out, and then ended stays false.
    PumpUntil([] { return false; }, 500);
  } catch (const ProgramEnded&) {
    ended = true;
  }
  EXPECT_TRUE(ended);
  // An interrupt handler is entered with interrupts off, and an exception skips the normal return
  // that would turn them on again, so the unwinding has to do it.
  EXPECT_TRUE(pc::InterruptsEnabled());
  // Takes the throwing routine off the chain, so a later tick cannot throw outside the try block.
  pc::ReleaseFossilPorts();
}

std::vector<bool> reboots;  // true: cold
void NoteReboot(bool cold) {
  reboots.push_back(cold);
}

TEST_F(FossilMachineTest, RebootAsksTheMachineColdOrWarm) {
  reboots.clear();
  // No handler is set yet, so this request must leave no mark: the final list holds just the two
  // later calls, in their order.
  Call(kFnReboot, kColdBoot);
  EXPECT_EQ(Call(kFnStatus, 0x12).ax, 0x0312) << "with no handler the request passes";
  pc::SetFossilRebootHandler(NoteReboot);
  Call(kFnReboot, kColdBoot);
  Call(kFnReboot, kWarmBoot);
  EXPECT_EQ(reboots, (std::vector<bool>{true, false}));
}

// The entry is false because the watchdog asks for a warm restart.
TEST_F(FossilMachineTest, TheWatchdogRestartsTheMachineWhenTheCarrierGoes) {
  reboots.clear();
  pc::SetFossilRebootHandler(NoteReboot);
  Init();
  Call(kFnWatchdog, 1);
  serial_test::Settle(5);
  EXPECT_TRUE(reboots.empty()) << "the carrier is there";
  line.SetDcd(false);
  ASSERT_TRUE(PumpUntil([] { return !reboots.empty(); }));
  EXPECT_EQ(reboots, std::vector<bool>{false});
  // Off: a lost carrier is the program's business.
  line.SetDcd(true);
  serial_test::Settle(5);
  Call(kFnWatchdog, 0);
  line.SetDcd(false);
  serial_test::Settle(20);
  EXPECT_EQ(reboots.size(), 1u);
  // Switched on without a carrier: at once.
  Call(kFnWatchdog, 1);
  // Checked with no pumping in between: the request has to come from within the call itself.
  EXPECT_EQ(reboots.size(), 2u);
}

// ---- The port's functions added to the basic set ----

std::vector<uint8_t> BlockCall(uint8_t function, uint16_t cx, const std::string& put = "") {
  // A buffer clear of the one Info uses at 5000:0000, so the two can be called in turn without
  // overwriting each other.
  const pc::FarPtr buf(0x5000, 0x0200);
  for (size_t i = 0; i < put.size(); ++i) pc::PokeB(buf + uint16_t(i), uint8_t(put[i]));
  pc::Registers r;
  r.ah = function;
  r.cx = cx;
  r.es = buf.seg;
  r.di = buf.ofs;
  pc::Intr(0x14, r);
  std::vector<uint8_t> got;
  for (uint16_t i = 0; i < r.ax && function == kFnReadBlock; ++i) got.push_back(pc::PeekB(buf + i));
  // A write returns no data, so the result is AX zeros and its size is the number of bytes
  // accepted.
  if (function == kFnWriteBlock) got.assign(r.ax, 0);
  return got;
}

TEST_F(FossilTest, ReadBlockTakesWhatHasArrivedUpToCx) {
  Init();
  EXPECT_TRUE(BlockCall(kFnReadBlock, 16).empty()) << "nothing yet, no wait";
  line.QueueRx(serial_test::Bytes("blocks"));
  // Waits until all six bytes are in the driver's buffer, as a block read does not wait and would
  // take just the part that had arrived.
  ASSERT_TRUE(PumpUntil([] { return Word(Info(), kInfoInputFree) == pc::kFossilInputSize - 6; }));
  EXPECT_EQ(BlockCall(kFnReadBlock, 4), serial_test::Bytes("bloc"));
  EXPECT_EQ(BlockCall(kFnReadBlock, 100), serial_test::Bytes("ks"));
  EXPECT_EQ(Call(kFnStatus).ah & kStInputReady, 0);
}

TEST_F(FossilTest, WriteBlockQueuesWhatFitsAndSaysHowMuch) {
  Init();
  EXPECT_EQ(BlockCall(kFnWriteBlock, 5, "hello").size(), 5u);
  ASSERT_TRUE(PumpUntil([&] { return line.Transmitted().size() == 5; }));
  EXPECT_EQ(line.Transmitted(), serial_test::Bytes("hello"));
  // With the line refusing, bytes pile up until only three places are free. The loop reads the
  // free count again each time, since the chip may still draw some bytes out.
  line.Refuse();
  while (Word(Info(), kInfoOutputFree) > 3) Call(kFnTransmitNoWait, 'x');
  // Only the first three of the five go in, and the second call finds no room at all. The caller
  // has to send the rest again itself.
  EXPECT_EQ(BlockCall(kFnWriteBlock, 5, "12345").size(), 3u) << "three bytes of room";
  EXPECT_EQ(BlockCall(kFnWriteBlock, 5, "12345").size(), 0u);
  line.Accept();
}

TEST_F(FossilTest, BlocksOfNoBytesMoveNothing) {
  Init();
  line.QueueRx(serial_test::Bytes("ab"));
  ASSERT_TRUE(PumpUntil([] { return Word(Info(), kInfoInputFree) == pc::kFossilInputSize - 2; }));
  EXPECT_TRUE(BlockCall(kFnReadBlock, 0).empty());
  // The "zz" in memory must stay there: a count of 0 means nothing to send, which the empty line
  // confirms after a moment.
  EXPECT_EQ(BlockCall(kFnWriteBlock, 0, "zz").size(), 0u);
  serial_test::Settle(2);
  EXPECT_TRUE(line.Transmitted().empty());
  EXPECT_EQ(BlockCall(kFnReadBlock, 10), serial_test::Bytes("ab")) << "the input left as it was";
}

// Blocks never wait: without a carrier they move what there is and say so.
TEST_F(FossilTest, BlocksWithoutACarrierReturnAtOnce) {
  Init();
  line.QueueRx(serial_test::Bytes("last"));
  ASSERT_TRUE(PumpUntil([] { return Word(Info(), kInfoInputFree) == pc::kFossilInputSize - 4; }));
  line.SetDcd(false);
  pc::Service();
  // Makes sure that the driver has seen the loss, or the calls below would be tested with a
  // carrier.
  ASSERT_EQ(Call(kFnStatus).al & 0x80, 0);
  EXPECT_EQ(BlockCall(kFnReadBlock, 16), serial_test::Bytes("last")) << "what came before";
  EXPECT_TRUE(BlockCall(kFnReadBlock, 16).empty());
  line.Refuse();
  while (Word(Info(), kInfoOutputFree) > 2) Call(kFnTransmitNoWait, 'x');
  EXPECT_EQ(BlockCall(kFnWriteBlock, 6, "123456").size(), 2u);
  EXPECT_EQ(BlockCall(kFnWriteBlock, 6, "123456").size(), 0u);
  line.Accept();
}

TEST_F(FossilTest, BreakIsSentFromStartToStop) {
  Init();
  Call(kFnBreak, 1);
  EXPECT_TRUE(line.BreakOn());
  // The break is held by a bit in the line control register, which also holds the framing, so
  // stopping it must clear that bit alone.
  EXPECT_NE(Reg(kLcr) & kLcrBreak, 0);
  Call(kFnBreak, 0);
  EXPECT_FALSE(line.BreakOn());
  EXPECT_EQ(Reg(kLcr), kLcr8N1) << "the framing is as it was";
}

TEST_F(FossilTest, ControlCAndControlKAreReportedOnceWhileWatchedFor) {
  Init();
  line.QueueRx({0x03});
  ASSERT_TRUE(PumpUntil([] { return Call(kFnStatus).ah & kStInputReady; }));
  // This call also switches the watch on. The Ctrl+C already in the buffer came before that and is
  // not reported.
  EXPECT_EQ(Call(kFnBreakCheck, kCheckBreakKeys).ax, 0) << "not watched for when it came";
  line.QueueRx({'a', 0x0B, 'b'});
  // Four bytes by now: the earlier 03h and the three new ones. 0Bh is Ctrl+K, found although it
  // lies between ordinary characters.
  ASSERT_TRUE(PumpUntil([] { return Word(Info(), kInfoInputFree) == pc::kFossilInputSize - 4; }));
  EXPECT_EQ(Call(kFnBreakCheck, kCheckBreakKeys).ax, 1);
  EXPECT_EQ(Call(kFnBreakCheck, kCheckBreakKeys).ax, 0) << "told once";
  EXPECT_EQ(BlockCall(kFnReadBlock, 10), (std::vector<uint8_t>{0x03, 'a', 0x0B, 'b'}))
      << "and still input";
}

TEST_F(FossilTest, TheTransmitterStopsAndStartsAsAsked) {
  Init();
  Call(kFnBreakCheck, kStopTransmitter);
  Call(kFnTransmitNoWait, 's');
  serial_test::Settle(10);
  EXPECT_TRUE(line.Transmitted().empty());
  // Calling the function with no bits set lifts the stop, and the byte held in the buffer goes out
  // without being written again.
  Call(kFnBreakCheck, 0);
  ASSERT_TRUE(PumpUntil([&] { return line.Transmitted().size() == 1; }));
}

// Port 0 has a working chip, but without function 04h the driver leaves these calls alone. AX
// keeps the function number and AL as sent, 1877h for the block read, and no break reaches the
// line.
TEST_F(FossilTest, PortFunctionsWaitForInitialise) {
  pc::Registers r;
  r.ah = kFnReadBlock;
  r.al = 0x77;
  r.cx = 10;
  pc::Intr(0x14, r);
  EXPECT_EQ(r.ax, 0x1877);
  EXPECT_EQ(Call(kFnBreak, 1).ax, 0x1A01);
  EXPECT_FALSE(line.BreakOn());
}

}  // namespace
