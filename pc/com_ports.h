// The machine's COM ports: what stands at each of COM1..COM8 (the chip, where it is
// mapped, the line behind it, the FOSSIL port over it). Boot fills it from the
// settings; the BIOS data area, the FOSSIL driver and the tests find a port here.
#pragma once
#include <cstdint>

#include "pc/line.h"
#include "pc/uart.h"

namespace pc {

class FossilPort;

constexpr int kComPortCount = 8;

struct ComPortEntry {
  int number = 0;  // 1..8
  UartModel model = UartModel::absent;
  uint16_t base = 0;
  uint8_t irq = 0;
  Line* line = nullptr;  // not owned
  Uart* uart = nullptr;
  FossilPort* fossil = nullptr;  // set by the FOSSIL driver while it is installed
};

// Puts a chip on COMn (1..8) wired to irq and its far side to line, and publishes
// COM1..COM4's bases in the BIOS data area. A port already there is replaced. False
// for a number out of range or an absent model.
bool AttachComPort(int number, UartModel model, uint16_t base, uint8_t irq, Line* line);
// The port at COMn, or null when nothing is there.
ComPortEntry* FindComPort(int number);
// Removes the chip at COMn, or every chip (the lines stay with whoever opened them).
void DetachComPort(int number);
void DetachComPorts();

}  // namespace pc
