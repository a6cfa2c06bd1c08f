// The 8250-family UARTs at a COM port: 8250B, 16450, 16550 and 16550A, register by
// register. The far side is a Line; the interrupt output drives an IrqLine.
#pragma once
#include <cstdint>
#include <string_view>

#include "pc/line.h"
#include "pc/pic.h"

namespace pc {

enum class UartModel : uint8_t { absent, u8250b, u16450, u16550, u16550a };

// "8250b", "16450", "16550", "16550a", "absent" (any case). False for anything else.
bool ParseUartModel(std::string_view text, UartModel& model);
const char* UartModelName(UartModel model);

class Uart;

// Creates the chip with its registers as after a reset, maps its 8 ports at base and
// pumps it from the machine's service. irq may be null (no interrupt wired); line
// must outlive the chip. Returns null for UartModel::absent (the ports stay empty).
Uart* CreateUart(UartModel model, uint16_t base, IrqLine* irq, Line* line);
void DestroyUart(Uart* uart);

// Brings the chip up to the present (transmitter, receiver, time-out) at once.
void PumpUart(Uart* uart);

}  // namespace pc
