// The built-in driver for 8250-family UARTs: programs the chip directly and moves the
// data in its own interrupt handler, with hardware and XON/XOFF flow control.
#pragma once
#include <cstdint>

#include "comm/port_driver_table.h"
#include "pc/uart_regs.h"
#include "rt/counted_string.h"

namespace velkan {

// UART registers, offsets from the base address.
constexpr uint16_t uartRbr = pc::uart_regs::kRbr;  // read; divisor low with DLAB
constexpr uint16_t uartThr = pc::uart_regs::kThr;  // write
constexpr uint16_t uartDll = pc::uart_regs::kDll;
constexpr uint16_t uartIer = pc::uart_regs::kIer;  // divisor high with DLAB
constexpr uint16_t uartDlm = pc::uart_regs::kDlm;
constexpr uint16_t uartIir = pc::uart_regs::kIir;  // read
constexpr uint16_t uartFcr = pc::uart_regs::kFcr;  // write
constexpr uint16_t uartLcr = pc::uart_regs::kLcr;
constexpr uint16_t uartMcr = pc::uart_regs::kMcr;
constexpr uint16_t uartLsr = pc::uart_regs::kLsr;
constexpr uint16_t uartMsr = pc::uart_regs::kMsr;
constexpr uint16_t uartScr = pc::uart_regs::kScr;

// UartType values.
using UartType = uint8_t;
constexpr UartType uartNone = 0;
constexpr UartType uart8250B = 1;
constexpr UartType uart16450 = 2;
constexpr UartType uart16550 = 3;
constexpr UartType uart16550A = 4;
// "No UART", "8250B", "8250A/16450", "16550", "16550A".
rt::CountedString UartTypeName(UartType type);

// The COM tables, indexed by COM number (0 = COM1).
constexpr uint8_t ComPortCount = 8;
extern uint16_t comBase[ComPortCount];
extern uint8_t comIrq[ComPortCount];
extern uint8_t comVector[ComPortCount];
// 0 PS/2 rows for COM3/COM4, 1 AT rows, 2 PS/2 when IsPs2Machine, other: as they stand.
extern uint8_t com34AddressMode;
// Slots 1..8; [0] unused.
extern bool uartSlotInUse[9];

UartType DetectUartType(uint16_t base, bool presenceTests);
void SetUartFifo(uint16_t base, bool enable, uint8_t level);
bool UartFifoEnabled(uint16_t base);
bool IsPs2Machine();

// The driver's entries, as UseUartDriver puts them into the table.
void UartOpenPortSet(ComPort& port, uint8_t comNumber, int32_t baud, uint8_t parity,
                     uint8_t dataBits, uint8_t stopBits, uint16_t rxSize, uint16_t txSize,
                     uint16_t options);
void UartOpenPort(ComPort& port, uint8_t comNumber, uint16_t rxSize, uint16_t txSize);
void UartClosePort(ComPort& port);
void UartSetLine(ComPort port, int32_t baud, uint8_t parity, uint8_t dataBits, uint8_t stopBits);
void UartGetLine(ComPort port, int32_t& baud, uint8_t& parity, uint8_t& dataBits, uint8_t& stopBits,
                 bool fromHardware);
void UartSetModemLines(ComPort port, bool dtr, bool rts);
void UartGetModemLines(ComPort port, bool& dtr, bool& rts);
void UartGetByte(ComPort port, uint8_t& c);
void UartPeekByte(ComPort port, uint8_t& c, uint16_t depth);
void UartPutByte(ComPort port, uint8_t c);
void UartStartTransmit(ComPort port);
bool UartCharReady(ComPort port);
bool UartTransmitReady(ComPort port);
void UartSendBreak(ComPort port);
void UartActivatePort(ComPort port, bool installVector);
void UartDeactivatePort(ComPort port, bool restoreVector);
void UartSaveUartState(ComPort port, UartState& state);
void UartRestoreUartState(ComPort port, UartState& state);
uint8_t UartLineStatus(ComPort port);
uint8_t UartModemStatus(ComPort port);
void UartSetHardwareFlow(ComPort port, bool enable, uint16_t stopAt, uint16_t resumeAt,
                         uint16_t flowOptions);
uint8_t UartHardwareFlowState(ComPort port);
void UartSetSoftwareFlow(ComPort port, bool enable, uint16_t stopAt, uint16_t resumeAt,
                         uint16_t flowOptions);
uint8_t UartSoftwareFlowState(ComPort port);
void UartSetFlowChars(ComPort port, uint8_t xonChar, uint8_t xoffChar, bool resume);
void UartBufferCounts(ComPort port, uint16_t& rxFree, uint16_t& txFree, uint16_t& rxUsed,
                      uint16_t& txUsed);
void UartFlushBuffers(ComPort port, bool input, bool output);
void UartSetPortResources(uint8_t comNumber, uint16_t base, uint8_t irq, uint8_t vector);

// The interrupt entry of a slot (1..8), as a vector points at it.
pc::FarPtr UartInterruptEntry(uint8_t slot);

void UseUartDriver();
// Start-up: COM tables and slots to their defaults, the driver into the table, its
// exit procedure chained.
void InitUartDriver();

}  // namespace velkan
