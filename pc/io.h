// The I/O port space. Devices claim ranges of ports; a read of a port nobody claims
// gives FFh, as a floating bus does.
#pragma once
#include <cstdint>

#include "pc/machine.h"

namespace pc {

class IoDevice;

// What a port leads to: a device and the routines that read and write it there.
struct PortSlot {
  IoDevice* dev = nullptr;
  uint8_t (*in)(IoDevice* dev, uint16_t port) = nullptr;
  void (*out)(IoDevice* dev, uint16_t port, uint8_t value) = nullptr;
};

class IoDevice {
 public:
  IoDevice();
  virtual ~IoDevice() = default;
  IoDevice(const IoDevice&) = delete;
  IoDevice& operator=(const IoDevice&) = delete;
  virtual uint8_t In(uint16_t port) = 0;
  virtual void Out(uint16_t port, uint8_t value) = 0;

  // Serves every port MapIo gives the device through In and Out.
  const PortSlot* AnyPort() const { return &anyPort_; }

 private:
  PortSlot anyPort_;
};

void MapIo(uint16_t first, uint16_t count, IoDevice* dev);
// A port with routines of its own (a register a driver touches for every byte): the
// access goes straight there instead of through the device's dispatch on the port.
// The slot must outlive the mapping.
void MapPort(uint16_t port, const PortSlot* slot);
void UnmapIo(IoDevice* dev);
void UnmapAllIo();

namespace detail {
extern const PortSlot* portTable[0x10000];
}

// The CPU's IN and OUT: each services the machine first. Inline, as drivers make
// several for every byte they move.
inline uint8_t PortIn(uint16_t port) {
  ++machineCounters.portAccesses;
  ServiceCounted();
  const PortSlot* s = detail::portTable[port];
  return s ? s->in(s->dev, port) : 0xFF;
}

inline void PortOut(uint16_t port, uint8_t value) {
  ++machineCounters.portAccesses;
  ServiceCounted();
  if (const PortSlot* s = detail::portTable[port]) s->out(s->dev, port, value);
}

}  // namespace pc
