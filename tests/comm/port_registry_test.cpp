/*
 * Checks opening, closing and error reporting through the port driver table, and the registry that
 * keeps track of open ports. The tests add simulated UARTs, open ports on them and then compare
 * the shared state: PortRegistry, uartSlotInUse, LastPortError and the free heap. Ports are named
 * from 0 for COM1, while registry positions and UART slots count from 1. A failed open must give
 * back whatever it took, and ports still open when the program halts are closed by the exit chain.
 */
#include <gtest/gtest.h>

#include "comm/port_driver_table.h"
#include "tests/support/serial_machine.h"

namespace {

using namespace pc::uart_regs;

using namespace velkan;
using serial_test::SerialMachine;

// The standard COM addresses on an AT.
constexpr uint16_t kBases[8] = {0x3F8, 0x2F8, 0x3E8, 0x2E8, 0x4220, 0x4228, 0x5220, 0x5228};

class PortRegistryTest : public SerialMachine {
 protected:
  // Even indexes get IRQ 4 and odd ones IRQ 3, so four UARTs share each line.
  void AddAllUarts() {
    for (int i = 0; i < 8; ++i) AddUart(pc::UartModel::u16550a, kBases[i], i % 2 ? 3 : 4);
  }
};

TEST_F(PortRegistryTest, EveryStubSaysNotSupportedAndAnswersZero) {
  LoadNotSupportedStubs(portDriver);
  // A made-up handle with no port record behind it; the stubs have to answer without one.
  ComPort port = pc::FarPtr(0x1234, 0);
  // Starting values other than 0, so that a stub which wrote to its output parameters would show.
  uint8_t c = 0x55;
  uint16_t a = 1, b = 2, d = 3, e = 4;
  struct Case {
    const char* name;
    std::function<int()> call;
  };
  // The calls are brought to one shape that returns an int. Those without a result return 0
  // themselves, so for them the error code is the real check.
  const Case cases[] = {
      {"OpenPort",
       [&] {
         ComPort p;
         OpenPort(p, 0, 100, 100);
         return int(p.IsNil() ? 0 : 1);
       }},
      {"ClosePort",
       [&] {
         ComPort p = port;
         ClosePort(p);
         return 0;
       }},
      {"GetByte",
       [&] {
         GetByte(port, c);
         return 0;
       }},
      {"PutByte",
       [&] {
         PutByte(port, 'A');
         return 0;
       }},
      {"CharReady", [&] { return int(CharReady(port)); }},
      {"TransmitReady", [&] { return int(TransmitReady(port)); }},
      {"LineStatus", [&] { return int(LineStatus(port)); }},
      {"ModemStatus", [&] { return int(ModemStatus(port)); }},
      {"HardwareFlowState", [&] { return int(HardwareFlowState(port)); }},
      {"BufferCounts",
       [&] {
         BufferCounts(port, a, b, d, e);
         return 0;
       }},
      {"SetPortResources",
       [&] {
         SetPortResources(0, 0x3F8, 4, 0x0C);
         return 0;
       }},
  };
  for (const Case& k : cases) {
    // Cleared before each call, or the error of the previous stub would satisfy the check.
    LastPortError = 0;
    EXPECT_EQ(k.call(), 0) << k.name;
    EXPECT_EQ(LastPortError, errNotSupported) << k.name;
  }
  // Nothing was touched behind the stubs.
  EXPECT_EQ(c, 0x55);
  EXPECT_EQ(a, 1);
  EXPECT_EQ(comBase[0], 0x3F8);
  // ReportError is never a stub.
  ReportError(pc::kNil, 12923);
  EXPECT_EQ(LastPortError, 12923);
}

TEST_F(PortRegistryTest, ClosingANilHandleDoesNothing) {
  ComPort port;
  // A leftover error shows that closing a nil handle also resets LastPortError to 0.
  LastPortError = 77;
  ClosePort(port);
  EXPECT_EQ(LastPortError, 0);
  EXPECT_TRUE(port.IsNil());
}

TEST_F(PortRegistryTest, ANinthUartPortFindsNoSlotAndKeepsNoMemory) {
  AddAllUarts();
  ComPort ports[8];
  for (uint8_t i = 0; i < 8; ++i) {
    OpenPort(ports[i], i, 64, 64);
    ASSERT_EQ(LastPortError, 0) << "COM" << i + 1;
    EXPECT_EQ(R(ports[i])->registryIndex, i + 1);
    EXPECT_EQ(R(ports[i])->uartSlot, i + 1);
    EXPECT_EQ(PortRegistry[i + 1], ports[i]);
  }
  uint32_t before = rt::MemAvail();
  ComPort ninth = pc::FarPtr(1, 1);
  // COM1 does have a UART, so what fails is the search for a free position. The handle, set to a
  // non-nil value before, must come back nil.
  OpenPort(ninth, 0, 64, 64);
  EXPECT_EQ(LastPortError, errNoFreePosition);
  EXPECT_TRUE(ninth.IsNil());
  EXPECT_EQ(rt::MemAvail(), before);
  // The FOSSIL positions stay untouched by UART ports.
  for (int i = FirstFossilPosition; i <= PortRegistrySize; ++i)
    EXPECT_TRUE(PortRegistry[i].IsNil());
  for (ComPort& p : ports) ClosePort(p);
}

TEST_F(PortRegistryTest, TheLowestFreeSlotIsTakenAgain) {
  AddAllUarts();
  ComPort first, second, third;
  OpenPort(first, 0, 64, 64);
  OpenPort(second, 1, 64, 64);
  ASSERT_EQ(LastPortError, 0);
  ClosePort(first);
  EXPECT_TRUE(first.IsNil());
  EXPECT_TRUE(PortRegistry[1].IsNil());
  EXPECT_FALSE(uartSlotInUse[1]);
  // Position and slot go to the first free number and do not follow the COM number: COM3 lands in
  // 1 while COM2 stays in 2.
  OpenPort(third, 2, 64, 64);
  ASSERT_EQ(LastPortError, 0);
  EXPECT_EQ(R(third)->registryIndex, 1);
  EXPECT_EQ(R(third)->uartSlot, 1);
  EXPECT_EQ(R(second)->registryIndex, 2);
  // Slot 1's interrupt entry now serves the port in position 1.
  EXPECT_EQ(pc::GetVector(R(third)->vector), UartInterruptEntry(1));
  ClosePort(second);
  ClosePort(third);
}

TEST_F(PortRegistryTest, BadSizesAndMissingUartsFailCleanly) {
  AddUart(pc::UartModel::u16550a);
  uint32_t before = rt::MemAvail();
  struct Case {
    uint8_t com;
    uint16_t rx, tx;
    uint16_t code;
  };
  // A receive buffer of 9 is too small and a transmit buffer of 65522 too large. The third case
  // has good sizes but no UART at its address.
  const Case cases[] = {
      {0, 9, 100, errBadBufferSize},
      {0, 100, 65522, errBadBufferSize},
      {1, 100, 100, errNoUart},  // nothing at 2F8h: the bus floats
  };
  for (const Case& k : cases) {
    ComPort port;
    OpenPort(port, k.com, k.rx, k.tx);
    EXPECT_EQ(LastPortError, k.code) << k.rx << "/" << k.tx << " on COM" << k.com + 1;
    EXPECT_TRUE(port.IsNil());
    EXPECT_EQ(rt::MemAvail(), before);
  }
  for (int i = 1; i <= PortRegistrySize; ++i) EXPECT_TRUE(PortRegistry[i].IsNil());

  // A heap with room for the record but not for both rings.
  std::vector<pc::FarPtr> blocks;
  // Takes blocks of at most 60000 bytes until the largest free one is down to 4000 or less. From
  // 63000 free it takes 60000 and leaves about 3000, which the two rings of 1500 would need
  // without counting the record.
  while (rt::MaxAvail() > 4000)
    blocks.push_back(rt::GetMem(uint16_t(std::min<uint32_t>(rt::MaxAvail() - 3000, 60000))));
  before = rt::MemAvail();
  ComPort port;
  OpenPort(port, 0, 1500, 1500);
  EXPECT_EQ(LastPortError, errNoMemory);
  EXPECT_TRUE(port.IsNil());
  EXPECT_EQ(rt::MemAvail(), before);
  EXPECT_TRUE(PortRegistry[1].IsNil());
}

TEST_F(PortRegistryTest, OpenPortSetWithAnUnsupportedBaudLeavesNothingOpen) {
  AddUart(pc::UartModel::u16550a);
  uint32_t before = rt::MemAvail();
  pc::FarPtr oldVector(0xF000, 0x1234);
  // A recognisable vector for IRQ 4, interrupt 0Ch, so the test can tell that the failed open
  // leaves the old handler in place.
  pc::SetVector(0x0C, oldVector);
  for (int32_t baud : {5, 115201}) {
    ComPort port;
    OpenPortSet(port, 0, baud, 0, 8, 1, 100, 100, DefaultPortOptions);
    EXPECT_EQ(LastPortError, errBadBaud) << baud;
    EXPECT_TRUE(port.IsNil());
    EXPECT_TRUE(PortRegistry[1].IsNil());
    EXPECT_FALSE(uartSlotInUse[1]);
    EXPECT_EQ(rt::MemAvail(), before);
    EXPECT_EQ(pc::GetVector(0x0C), oldVector);
  }
}

TEST_F(PortRegistryTest, OpenPortSetAppliesLineAndOptions) {
  pc::ScriptedLine& line = AddUart(pc::UartModel::u16550a);
  ComPort port;
  // Parity 2 comes out as even on the line, with 7 data bits.
  OpenPortSet(port, 0, 19200, 2, 7, 1, 100, 100,
              optPartialStrings | optRaiseLinesAtOpen | optSlavePic);
  ASSERT_EQ(LastPortError, 0);
  // The driver's own bit (COM1 is on the master) wins over the caller's.
  EXPECT_EQ(R(port)->options, optPartialStrings | optRaiseLinesAtOpen);
  EXPECT_EQ(line.Settings().baud, 19200u);
  EXPECT_EQ(line.Settings().parity, 'E');
  EXPECT_EQ(line.Settings().dataBits, 7);
  EXPECT_TRUE(line.Dtr());
  EXPECT_TRUE(line.Rts());
  ClosePort(port);

  // The same port without optRaiseLinesAtOpen: DTR and RTS stay low until someone raises them.
  OpenPortSet(port, 0, 19200, 0, 8, 1, 100, 100, optPartialStrings);
  ASSERT_EQ(LastPortError, 0);
  EXPECT_FALSE(line.Dtr());
  EXPECT_FALSE(line.Rts());
  ClosePort(port);
}

// Globals, because RunProgram is given a plain function. They are not cleared when the exit chain
// closes the ports, so a non-nil value afterwards proves that both opens worked.
ComPort exitOpened[2];
void OpenTwoAndHalt() {
  OpenPort(exitOpened[0], 0, 64, 64);
  OpenPort(exitOpened[1], 1, 64, 64);
  // Ends the program with both ports open; the 3 must come back from RunProgram as the exit code.
  rt::Halt(3);
}

TEST_F(PortRegistryTest, PortsLeftOpenAreClosedByTheExitChain) {
  AddUart(pc::UartModel::u16550a, 0x3F8, 4);
  AddUart(pc::UartModel::u16550a, 0x2F8, 3);
  uint32_t before = rt::MemAvail();
  int code = rt::RunProgram(OpenTwoAndHalt);
  EXPECT_EQ(code, 3);
  ASSERT_FALSE(exitOpened[0].IsNil());
  ASSERT_FALSE(exitOpened[1].IsNil());
  for (int i = 1; i <= PortRegistrySize; ++i) EXPECT_TRUE(PortRegistry[i].IsNil());
  EXPECT_EQ(rt::MemAvail(), before);
  EXPECT_EQ(rt::ExitProc, nullptr) << "the chain went on to its end";
  // Both IRQs are masked again and the UARTs no longer drive them.
  EXPECT_TRUE(pc::PicImr(0) & 0x10);
  // In the interrupt mask a set bit blocks its line: 0x10 is IRQ 4 and 0x08 is IRQ 3.
  EXPECT_TRUE(pc::PicImr(0) & 0x08);
  // Bit 3 of the modem control register is OUT2, which on a PC connects the UART to its interrupt
  // line.
  EXPECT_EQ(pc::PortIn(0x3F8 + kMcr) & 0x08, 0);
}

struct ErrorSeen {
  pc::FarPtr data;
  uint16_t code = 0;
  int calls = 0;
} seen;
// Stores what it was given and then overwrites the code through the reference. LastPortError must
// still hold 12903 afterwards.
void RecordError(pc::FarPtr data, uint16_t& code) {
  seen.data = data;
  seen.code = code;
  ++seen.calls;
  code = 1;  // the reported code is not the callee's to change
}

TEST_F(PortRegistryTest, ReportErrorPassesTheCodeToTheErrorProc) {
  ComPort port = OpenCom1();
  seen = {};
  // With no error procedure set, the code goes to LastPortError and nothing is called.
  ReportError(port, 12922);
  EXPECT_EQ(seen.calls, 0);
  EXPECT_EQ(LastPortError, 12922);
  SetPortErrorProc(port, RecordError, pc::FarPtr(0x4444, 0x10));
  ReportError(port, 12903);
  EXPECT_EQ(seen.calls, 1);
  EXPECT_EQ(seen.code, 12903);
  EXPECT_EQ(seen.data, pc::FarPtr(0x4444, 0x10));
  EXPECT_EQ(LastPortError, 12903);
  ClosePort(port);
}

}  // namespace
