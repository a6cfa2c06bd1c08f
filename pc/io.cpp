#include "pc/io.h"

#include <vector>

#include "pc/machine.h"

namespace pc {

namespace {
std::vector<IoDevice*>& Table() {
  static std::vector<IoDevice*> table(0x10000, nullptr);
  return table;
}
}  // namespace

void MapIo(uint16_t first, uint16_t count, IoDevice* dev) {
  for (uint32_t p = first; p < uint32_t(first) + count && p < 0x10000; ++p) Table()[p] = dev;
}

void UnmapIo(IoDevice* dev) {
  for (auto& d : Table())
    if (d == dev) d = nullptr;
}

void UnmapAllIo() {
  for (auto& d : Table()) d = nullptr;
}

uint8_t PortIn(uint16_t port) {
  Service();
  IoDevice* d = Table()[port];
  return d ? d->In(port) : 0xFF;
}

void PortOut(uint16_t port, uint8_t value) {
  Service();
  if (IoDevice* d = Table()[port]) d->Out(port, value);
}

}  // namespace pc
