// The I/O port space. Devices claim ranges of ports; a read of a port nobody claims
// gives FFh, as a floating bus does.
#pragma once
#include <cstdint>

namespace pc {

class IoDevice {
 public:
  virtual ~IoDevice() = default;
  virtual uint8_t In(uint16_t port) = 0;
  virtual void Out(uint16_t port, uint8_t value) = 0;
};

void MapIo(uint16_t first, uint16_t count, IoDevice* dev);
void UnmapIo(IoDevice* dev);
void UnmapAllIo();

// The CPU's IN and OUT: each services the machine first.
uint8_t PortIn(uint16_t port);
void PortOut(uint16_t port, uint8_t value);

}  // namespace pc
