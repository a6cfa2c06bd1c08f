// The AT's two 8259A interrupt controllers: the master at 20h/21h (IRQ 0-7) and the
// slave at A0h/A1h (IRQ 8-15), the slave's output wired to the master's IR2.
#pragma once
#include <cstdint>

namespace pc {

// One device's drive onto an interrupt request line. Several devices may drive the
// same IRQ (COM1 and COM3 on IRQ 4); the line is high while any of them is.
class IrqLine {
 public:
  IrqLine(int irq) : irq_(irq) {}
  // Devices set their level after every register access; only a change reaches the chip.
  void Set(bool level) {
    if (level != level_) Change(level);
  }
  bool Level() const { return level_; }
  int Irq() const { return irq_; }

 private:
  void Change(bool level);
  int irq_;
  bool level_ = false;
};

// Resets both chips, programs them as the AT BIOS does (IRQ 0-7 on vectors 08h-0Fh,
// IRQ 8-15 on 70h-77h, edge triggered, everything masked except the timer, the
// keyboard and the cascade) and makes them the machine's interrupt controller.
void InstallPic();

// A new drive onto IRQ 0..15 for a device to raise and lower. IRQ 2 is the cascade
// on an AT; a bus device on IRQ 2 is wired to IRQ 9, so it gets an IRQ 9 drive.
// The drive stays valid for the life of the process; InstallPic lowers all drives.
IrqLine* PicIrqLine(int irq);

// The chips' registers for tests and diagnostics: chip 0 master, 1 slave.
uint8_t PicIrr(int chip);
uint8_t PicIsr(int chip);
uint8_t PicImr(int chip);
// The level of IRQ 0..15 as the chips' pins see it (the OR of its drives).
bool PicInputLevel(int irq);

}  // namespace pc
