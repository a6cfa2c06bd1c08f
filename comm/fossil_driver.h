// The driver that hands every port operation to a resident FOSSIL driver through
// INT 14h. The FOSSIL owns the UART, its interrupts, buffers and flow control; the
// port record keeps only the settings and the last status seen.
#pragma once
#include <cstdint>

#include "comm/port_driver_table.h"
#include "pc/cpu.h"

namespace velkan {

// ORed into DefaultPortOptions at open: a FOSSIL port starts with A077h.
constexpr uint16_t FossilExtraOptions = optFossilWaitSend | optFossilFreeFix;

// The one register record every FOSSIL call is issued with; what a call does not set
// keeps the value of the call before.
extern pc::Registers fossilRegs;
// INT 14h with fossilRegs.
void FossilCall();

// The code of function 00h's AL bits 7-5 for a baud rate, found by baud div 10.
bool FossilBaudCode(int32_t baud, uint8_t& code);

// The driver's entries, as UseFossilDriver puts them into the table.
void FossilOpenPortSet(ComPort& port, uint8_t comNumber, int32_t baud, uint8_t parity,
                       uint8_t dataBits, uint8_t stopBits, uint16_t rxSize, uint16_t txSize,
                       uint16_t options);
void FossilOpenPort(ComPort& port, uint8_t comNumber, uint16_t rxSize, uint16_t txSize);
void FossilClosePort(ComPort& port);
void FossilSetLine(ComPort port, int32_t baud, uint8_t parity, uint8_t dataBits, uint8_t stopBits);
void FossilGetLine(ComPort port, int32_t& baud, uint8_t& parity, uint8_t& dataBits,
                   uint8_t& stopBits, bool fromHardware);
void FossilSetModemLines(ComPort port, bool dtr, bool rts);
void FossilGetModemLines(ComPort port, bool& dtr, bool& rts);
void FossilGetByte(ComPort port, uint8_t& c);
void FossilPeekByte(ComPort port, uint8_t& c, uint16_t depth);
void FossilPutByte(ComPort port, uint8_t c);
void FossilStartTransmit(ComPort port);
bool FossilCharReady(ComPort port);
bool FossilTransmitReady(ComPort port);
void FossilSendBreak(ComPort port);
void FossilActivatePort(ComPort port, bool installVector);
void FossilDeactivatePort(ComPort port, bool restoreVector);
void FossilSaveUartState(ComPort port, UartState& state);
void FossilRestoreUartState(ComPort port, UartState& state);
uint8_t FossilLineStatus(ComPort port);
uint8_t FossilModemStatus(ComPort port);
void FossilSetHardwareFlow(ComPort port, bool enable, uint16_t stopAt, uint16_t resumeAt,
                           uint16_t flowOptions);
uint8_t FossilHardwareFlowState(ComPort port);
void FossilSetSoftwareFlow(ComPort port, bool enable, uint16_t stopAt, uint16_t resumeAt,
                           uint16_t flowOptions);
uint8_t FossilSoftwareFlowState(ComPort port);
void FossilSetFlowChars(ComPort port, uint8_t xonChar, uint8_t xoffChar, bool resume);
void FossilBufferCounts(ComPort port, uint16_t& rxFree, uint16_t& txFree, uint16_t& rxUsed,
                        uint16_t& txUsed);
void FossilFlushBuffers(ComPort port, bool input, bool output);
void FossilSetPortResources(uint8_t comNumber, uint16_t base, uint8_t irq, uint8_t vector);

void UseFossilDriver();
// Start-up: the driver into the table (the UART driver's start-up follows).
void InitFossilDriver();

}  // namespace velkan
