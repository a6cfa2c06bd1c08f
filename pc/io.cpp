#include "pc/io.h"

namespace pc {

// A plain array, zero before any constructor runs: every port access looks here, and a
// function-local table cost a guard check and an indirection each time.
const PortSlot* detail::portTable[0x10000];

namespace {

uint8_t AnyIn(IoDevice* dev, uint16_t port) {
  return dev->In(port);
}
void AnyOut(IoDevice* dev, uint16_t port, uint8_t value) {
  dev->Out(port, value);
}

}  // namespace

IoDevice::IoDevice() : anyPort_{this, &AnyIn, &AnyOut} {}

void MapIo(uint16_t first, uint16_t count, IoDevice* dev) {
  for (uint32_t p = first; p < uint32_t(first) + count && p < 0x10000; ++p)
    detail::portTable[p] = dev->AnyPort();
}

void MapPort(uint16_t port, const PortSlot* slot) {
  detail::portTable[port] = slot;
}

void UnmapIo(IoDevice* dev) {
  for (const PortSlot*& s : detail::portTable)
    if (s && s->dev == dev) s = nullptr;
}

void UnmapAllIo() {
  for (const PortSlot*& s : detail::portTable) s = nullptr;
}

}  // namespace pc
