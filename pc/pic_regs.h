// The AT's two 8259A interrupt controllers as a program programs them: their ports,
// the end-of-interrupt command, where the IRQs sit in the vector table and the
// master's input that the slave hangs on. Shared by the chip model, the drivers and
// the tests.
#pragma once
#include <cstdint>

namespace pc::pic_regs {

constexpr uint16_t kMasterCommand = 0x20;
constexpr uint16_t kMasterMask = 0x21;  // IMR: a set bit masks the IRQ
constexpr uint16_t kSlaveCommand = 0xA0;
constexpr uint16_t kSlaveMask = 0xA1;
constexpr uint8_t kNonSpecificEoi = 0x20;

constexpr uint8_t kMasterVectorBase = 0x08;  // IRQ 0-7
constexpr uint8_t kSlaveVectorBase = 0x70;   // IRQ 8-15
constexpr uint8_t kCascadeIrq = 2;
constexpr uint8_t kCascadeBit = 1 << kCascadeIrq;

constexpr uint16_t MaskPortOf(uint8_t irq) {
  return irq < 8 ? kMasterMask : kSlaveMask;
}
constexpr uint8_t MaskBitOf(uint8_t irq) {
  return uint8_t(1u << (irq & 7));
}
constexpr uint8_t VectorOf(uint8_t irq) {
  return uint8_t(irq < 8 ? kMasterVectorBase + irq : kSlaveVectorBase + (irq & 7));
}

}  // namespace pc::pic_regs
