#include "pc/io.h"

#include "pc/machine.h"

namespace pc {

namespace {
// A plain array, zero before any constructor runs: every port access looks here, and a
// function-local table cost a guard check and an indirection each time.
IoDevice* table[0x10000];
}  // namespace

void MapIo(uint16_t first, uint16_t count, IoDevice* dev) {
  for (uint32_t p = first; p < uint32_t(first) + count && p < 0x10000; ++p) table[p] = dev;
}

void UnmapIo(IoDevice* dev) {
  for (IoDevice*& d : table)
    if (d == dev) d = nullptr;
}

void UnmapAllIo() {
  for (IoDevice*& d : table) d = nullptr;
}

uint8_t PortIn(uint16_t port) {
  ++machineCounters.portAccesses;
  Service();
  IoDevice* d = table[port];
  return d ? d->In(port) : 0xFF;
}

void PortOut(uint16_t port, uint8_t value) {
  ++machineCounters.portAccesses;
  Service();
  if (IoDevice* d = table[port]) d->Out(port, value);
}

}  // namespace pc
