/*
 * Keeps a table of serial chips indexed by COM number minus one, in which a non-null uart marks a
 * port as occupied, and rewrites the BIOS base words after each attach or detach.
 */
#include "pc/com_ports.h"

#include "pc/bios.h"
#include "pc/pic.h"

namespace pc {

namespace {

ComPortEntry ports[kComPortCount];

void PublishToBios() {
  // Only COM1..COM4 are published, with 0 for an empty one.
  uint16_t bases[4] = {0, 0, 0, 0};
  for (int i = 0; i < 4; ++i)
    if (ports[i].uart) bases[i] = ports[i].base;
  SetBiosComPorts(bases);
}

void Detach(ComPortEntry& e) {
  DestroyUart(e.uart);
  e = ComPortEntry{};
}

}  // namespace

bool AttachComPort(int number, UartModel model, uint16_t base, uint8_t irq, Line* line) {
  if (number < 1 || number > kComPortCount || model == UartModel::absent || !line) return false;
  ComPortEntry& e = ports[number - 1];
  // Must run before the entry is refilled, or the old chip's pointer would be overwritten without
  // DestroyUart.
  Detach(e);
  e.number = number;
  e.model = model;
  e.base = base;
  e.irq = irq;
  e.line = line;
  e.uart = CreateUart(model, base, PicIrqLine(irq), line);
  PublishToBios();
  return true;
}

ComPortEntry* FindComPort(int number) {
  if (number < 1 || number > kComPortCount) return nullptr;
  ComPortEntry& e = ports[number - 1];
  return e.uart ? &e : nullptr;
}

void DetachComPort(int number) {
  if (number < 1 || number > kComPortCount) return;
  Detach(ports[number - 1]);
  PublishToBios();
}

void DetachComPorts() {
  for (ComPortEntry& e : ports) Detach(e);
  PublishToBios();
}

}  // namespace pc
