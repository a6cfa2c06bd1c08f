// The FOSSIL interface on INT 14h: function numbers, the status and flow bits, the
// baud codes and the driver information block, shared by the resident driver, the
// kit's FOSSIL driver and the tests.
#pragma once
#include <cstdint>

namespace pc::fossil_abi {

constexpr uint8_t kInterrupt = 0x14;
// Function 04h's AX from a driver that is there; BH the revision it follows.
constexpr uint16_t kSignature = 0x1954;
constexpr uint8_t kRevision = 5;
// Function 04h with this BX: ES:CX is a byte the keyboard functions count ^C in.
constexpr uint16_t kBreakFlagRequest = 0x4F50;
// DX of an initialise that names no port: the machine's functions alone.
constexpr uint16_t kNoPort = 0x00FF;
// 0Ch's and 0Dh's AX when nothing is waiting.
constexpr uint16_t kNothingWaiting = 0xFFFF;

// Functions (AH); DX is the port (0 = COM1) where a port is involved.
constexpr uint8_t kFnSetLine = 0x00;
constexpr uint8_t kFnTransmitWait = 0x01;
constexpr uint8_t kFnReceiveWait = 0x02;
constexpr uint8_t kFnStatus = 0x03;
constexpr uint8_t kFnInitialise = 0x04;
constexpr uint8_t kFnRelease = 0x05;
constexpr uint8_t kFnDtr = 0x06;
constexpr uint8_t kFnTimerInfo = 0x07;
constexpr uint8_t kFnFlushOutput = 0x08;  // waits until it has gone
constexpr uint8_t kFnPurgeOutput = 0x09;
constexpr uint8_t kFnPurgeInput = 0x0A;
constexpr uint8_t kFnTransmitNoWait = 0x0B;
constexpr uint8_t kFnPeek = 0x0C;
constexpr uint8_t kFnKeyboardPeek = 0x0D;
constexpr uint8_t kFnKeyboardRead = 0x0E;
constexpr uint8_t kFnFlowControl = 0x0F;
constexpr uint8_t kFnBreakCheck = 0x10;  // ^C/^K checking, transmitter on and off
constexpr uint8_t kFnSetCursor = 0x11;
constexpr uint8_t kFnGetCursor = 0x12;
constexpr uint8_t kFnAnsiWrite = 0x13;  // through DOS, so an ANSI driver sees it
constexpr uint8_t kFnWatchdog = 0x14;
constexpr uint8_t kFnBiosWrite = 0x15;
constexpr uint8_t kFnTickChain = 0x16;
constexpr uint8_t kFnReboot = 0x17;
constexpr uint8_t kFnReadBlock = 0x18;
constexpr uint8_t kFnWriteBlock = 0x19;
constexpr uint8_t kFnBreak = 0x1A;
constexpr uint8_t kFnDriverInfo = 0x1B;
constexpr uint8_t kHighestFunction = kFnDriverInfo;

// Port status: AH the line's side...
constexpr uint8_t kStInputReady = 0x01;
constexpr uint8_t kStOverrun = 0x02;
constexpr uint8_t kStOutputRoom = 0x20;
constexpr uint8_t kStOutputEmpty = 0x40;
constexpr uint8_t kStTimeout = 0x80;
// ...AL the modem's.
constexpr uint8_t kStModemAlwaysSet = 0x08;
constexpr uint8_t kStCarrier = 0x80;

// Function 00h's AL: baud code in bits 7-5, parity in 4-3, two stop bits, word length.
constexpr uint8_t kLineBaudShift = 5;
constexpr uint8_t kLineParityShift = 3;
constexpr uint8_t kLineParityMask = 0x03;
constexpr uint8_t kParityNone = 0, kParityOdd = 1, kParityEven = 3;  // 2 is none too
constexpr uint8_t kLineTwoStopBits = 0x04;
constexpr uint8_t kLineWordLengthMask = 0x03;  // 5 to 8 bits as 0 to 3
constexpr int32_t kBaudOfCode[8] = {19200, 38400, 300, 600, 1200, 2400, 4800, 9600};

// Function 0Fh's AL.
constexpr uint8_t kFlowObeyXoff = 0x01;  // stop sending on the peer's XOFF
constexpr uint8_t kFlowRtsCts = 0x02;
constexpr uint8_t kFlowSendXoff = 0x08;  // tell the peer to stop when the input fills

// Function 10h's AL; AX comes back 1 when a ^C or ^K came in since the last call.
constexpr uint8_t kCheckBreakKeys = 0x01;
constexpr uint8_t kStopTransmitter = 0x02;

// Function 07h's answer on a PC: the user timer interrupt, its rate and period.
constexpr uint8_t kTimerInterrupt = 0x1C;
constexpr uint8_t kTicksPerSecond = 18;
constexpr uint16_t kMillisPerTick = 55;

// Function 16h: AL 1 adds the routine at ES:DX to those called every tick, 0 takes it
// out; AX 0 done, FFFFh not.
constexpr uint8_t kTickAdd = 1, kTickRemove = 0;
constexpr uint16_t kTickDone = 0, kTickRefused = 0xFFFF;

// Function 17h's AL.
constexpr uint8_t kColdBoot = 0, kWarmBoot = 1;

// Function 1Bh's block, CX bytes of it at ES:DI.
constexpr uint16_t kInfoSize = 19;
constexpr uint16_t kInfoStructSize = 0;  // word
constexpr uint16_t kInfoRevision = 2;
constexpr uint16_t kInfoDriverRevision = 3;
constexpr uint16_t kInfoIdent = 4;  // far pointer to the driver's name, offset first
constexpr uint16_t kInfoInputSize = 8;
constexpr uint16_t kInfoInputFree = 10;
constexpr uint16_t kInfoOutputSize = 12;
constexpr uint16_t kInfoOutputFree = 14;
constexpr uint16_t kInfoScreenWidth = 16;
constexpr uint16_t kInfoScreenHeight = 17;
constexpr uint16_t kInfoLine = 18;  // function 00h's AL for the line as it is

}  // namespace pc::fossil_abi
