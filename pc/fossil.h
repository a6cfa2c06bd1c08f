// A resident FOSSIL driver on INT 14h, as a BBS loads one before the doors: it answers
// for the machine's COM ports (DX 0 = COM1), and from function 04h until 05h or the
// program's end it owns the port's UART, which it drives through the chip's registers
// from an interrupt handler of its own, with its own input and output buffers and
// flow control. Before 04h and after the release the chip is as the program left it.
#pragma once
#include <cstdint>

namespace pc {

// Sizes the driver reports in function 1Bh.
constexpr uint16_t kFossilInputSize = 4096;
constexpr uint16_t kFossilOutputSize = 2048;

// Puts the driver on INT 14h. The ports are looked up in the COM-port registry at
// function 04h.
void InstallFossil();
// The program has ended: every port taken over goes back as it was found, and nothing
// of the program's hangs on the tick any more.
void ReleaseFossilPorts();

// What a restart asked of the driver does (function 17h, or the watchdog of 14h on a
// lost carrier); cold is function 17h's AL = 0. Without a handler the machine cannot
// restart and the request passes.
using RebootHandler = void (*)(bool cold);
void SetFossilRebootHandler(RebootHandler h);

}  // namespace pc
