// The 8250 family's registers: offsets from the chip's base address and their bits,
// shared by the chip model, the drivers that program it and the tests that watch it.
#pragma once
#include <cstdint>

namespace pc::uart_regs {

// Offsets from the base. With LCR's DLAB set, 0 and 1 are the divisor latch.
constexpr uint16_t kRbr = 0;  // read: receive buffer
constexpr uint16_t kThr = 0;  // write: transmit holding register
constexpr uint16_t kDll = 0;  // divisor low (DLAB)
constexpr uint16_t kIer = 1;
constexpr uint16_t kDlm = 1;  // divisor high (DLAB)
constexpr uint16_t kIir = 2;  // read
constexpr uint16_t kFcr = 2;  // write (16550 and later)
constexpr uint16_t kLcr = 3;
constexpr uint16_t kMcr = 4;
constexpr uint16_t kLsr = 5;
constexpr uint16_t kMsr = 6;
constexpr uint16_t kScr = 7;  // none on the 8250B
constexpr uint16_t kRegisterCount = 8;

// IER
constexpr uint8_t kIerRxData = 0x01;
constexpr uint8_t kIerThre = 0x02;
constexpr uint8_t kIerLineStatus = 0x04;
constexpr uint8_t kIerModemStatus = 0x08;
constexpr uint8_t kIerImplemented = 0x0F;

// IIR: bit 0 clear while something is pending; bits 1-3 say what.
constexpr uint8_t kIirNonePending = 0x01;
constexpr uint8_t kIirIdMask = 0x0E;
constexpr uint8_t kIirModemStatus = 0x00;
constexpr uint8_t kIirThre = 0x02;
constexpr uint8_t kIirRxData = 0x04;
constexpr uint8_t kIirLineStatus = 0x06;
constexpr uint8_t kIirRxTimeout = 0x0C;  // FIFO mode only
constexpr uint8_t kIirFifoMask = 0xC0;
constexpr uint8_t kIirFifo16550 = 0x80;   // FIFO on, as the 16550 shows it
constexpr uint8_t kIirFifo16550A = 0xC0;  // FIFO on, as the 16550A shows it
constexpr uint8_t kIirAlwaysZero = 0x30;

// FCR
constexpr uint8_t kFcrEnable = 0x01;
constexpr uint8_t kFcrClearRx = 0x02;
constexpr uint8_t kFcrClearTx = 0x04;
constexpr uint8_t kFcrDmaMode = 0x08;
constexpr uint8_t kFcrTrigger1 = 0x00;
constexpr uint8_t kFcrTrigger4 = 0x40;
constexpr uint8_t kFcrTrigger8 = 0x80;
constexpr uint8_t kFcrTrigger14 = 0xC0;
constexpr uint8_t kFcrTriggerMask = 0xC0;

// LCR
constexpr uint8_t kLcrWordLengthMask = 0x03;  // data bits - 5
constexpr uint8_t kLcrTwoStop = 0x04;
constexpr uint8_t kLcrParityEnable = 0x08;
constexpr uint8_t kLcrEvenParity = 0x10;
constexpr uint8_t kLcrStickParity = 0x20;
constexpr uint8_t kLcrParityMask = 0x38;
constexpr uint8_t kLcrBreak = 0x40;
constexpr uint8_t kLcrDlab = 0x80;
constexpr uint8_t kLcr8N1 = 0x03;

// MCR
constexpr uint8_t kMcrDtr = 0x01;
constexpr uint8_t kMcrRts = 0x02;
constexpr uint8_t kMcrOut1 = 0x04;
constexpr uint8_t kMcrOut2 = 0x08;  // gates the interrupt output on a PC
constexpr uint8_t kMcrLoop = 0x10;
constexpr uint8_t kMcrImplemented = 0x1F;

// LSR
constexpr uint8_t kLsrDataReady = 0x01;
constexpr uint8_t kLsrOverrun = 0x02;
constexpr uint8_t kLsrParity = 0x04;
constexpr uint8_t kLsrFraming = 0x08;
constexpr uint8_t kLsrBreak = 0x10;
constexpr uint8_t kLsrThre = 0x20;
constexpr uint8_t kLsrTemt = 0x40;
constexpr uint8_t kLsrFifoError = 0x80;
constexpr uint8_t kLsrErrors = kLsrOverrun | kLsrParity | kLsrFraming | kLsrBreak;
constexpr uint8_t kLsrCharErrors = kLsrParity | kLsrFraming | kLsrBreak;

// MSR
constexpr uint8_t kMsrDcts = 0x01;
constexpr uint8_t kMsrDdsr = 0x02;
constexpr uint8_t kMsrTeri = 0x04;
constexpr uint8_t kMsrDdcd = 0x08;
constexpr uint8_t kMsrCts = 0x10;
constexpr uint8_t kMsrDsr = 0x20;
constexpr uint8_t kMsrRi = 0x40;
constexpr uint8_t kMsrDcd = 0x80;
constexpr uint8_t kMsrDeltas = kMsrDcts | kMsrDdsr | kMsrTeri | kMsrDdcd;

// The 1.8432 MHz crystal over 16: the speed at divisor 1.
constexpr uint32_t kDivisorClock = 115200;
constexpr int kFifoSize = 16;

}  // namespace pc::uart_regs
