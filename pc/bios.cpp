#include "pc/bios.h"

#include "pc/bios_data.h"
#include "pc/machine.h"
#include "pc/memory.h"

namespace pc {

namespace {

constexpr uint8_t kModelAt = 0xFC;
constexpr uint8_t kSubmodelAt = 0x01;  // the 1986 AT (BIOS with INT 15h C0h)
constexpr uint8_t kModelPs2 = 0xF8;    // PS/2 model 80
constexpr uint8_t kSubmodelPs2 = 0x00;
constexpr uint8_t kBiosRevision = 0x00;
constexpr uint8_t kFeatureMicroChannel = 0x02;

// The system configuration table: a length word, then the bytes it counts.
constexpr uint16_t kConfigLength = 8;
constexpr uint16_t kConfigModel = 2;
constexpr uint16_t kConfigSubmodel = 3;
constexpr uint16_t kConfigRevision = 4;
constexpr uint16_t kConfigFeature1 = 5;

constexpr uint16_t kMemoryKb = 640;

// Equipment word.
constexpr uint16_t kEquipFloppy = 0x0001;
constexpr uint16_t kEquipVideo80x25Colour = 0x0020;
constexpr int kEquipSerialShift = 9;
constexpr uint16_t kEquipSerialMask = 0x0E00;

// INT 15h.
constexpr uint8_t kFnSystemConfig = 0xC0;
constexpr uint16_t kFnIdle15 = 0x1000;
constexpr uint8_t kNotSupported = 0x86;
// INT 2Fh.
constexpr uint16_t kFnIdle2F = 0x1680;

void Int11(Registers& r) {
  r.ax = RawW(FarPtr(bda::kSeg, bda::kEquipment).Linear());
}

void Int12(Registers& r) {
  r.ax = RawW(FarPtr(bda::kSeg, bda::kMemorySizeKb).Linear());
}

void Int15(Registers& r) {
  if (r.ah == kFnSystemConfig) {
    r.flags &= uint16_t(~kFlagCarry);
    r.ah = 0;
    r.es = rom::kSeg;
    r.bx = rom::kConfigTable;
    return;
  }
  if (r.ax == kFnIdle15) {
    // The time goes to a multitasker, which keeps serving the hardware meanwhile:
    // the handler takes interrupts while it waits, as a real one does with STI.
    EnableInterrupts();
    Idle();
    return;
  }
  r.flags |= kFlagCarry;
  r.ah = kNotSupported;
}

// Function 1680h answers AL = 00h: the time slice was given up. Other functions
// are left as they came, which is how a caller sees "nobody handles this".
void Int2F(Registers& r) {
  if (r.ax == kFnIdle2F) {
    EnableInterrupts();
    Idle();
    r.al = 0;
  }
}

}  // namespace

void InstallBios(MachineKind kind) {
  bool ps2 = kind == MachineKind::kPs2;
  *Mem(FarPtr(rom::kSeg, rom::kModelByte)) = ps2 ? kModelPs2 : kModelAt;
  uint32_t table = FarPtr(rom::kSeg, rom::kConfigTable).Linear();
  for (uint16_t i = 0; i < kConfigLength + 2; ++i) *Mem(table + i) = 0;
  SetRawW(table, kConfigLength);
  *Mem(table + kConfigModel) = ps2 ? kModelPs2 : kModelAt;
  *Mem(table + kConfigSubmodel) = ps2 ? kSubmodelPs2 : kSubmodelAt;
  *Mem(table + kConfigRevision) = kBiosRevision;
  *Mem(table + kConfigFeature1) = ps2 ? kFeatureMicroChannel : 0;

  SetRawW(FarPtr(bda::kSeg, bda::kMemorySizeKb).Linear(), kMemoryKb);
  uint32_t equip = FarPtr(bda::kSeg, bda::kEquipment).Linear();
  SetRawW(equip,
          uint16_t((RawW(equip) & kEquipSerialMask) | kEquipFloppy | kEquipVideo80x25Colour));

  SetVector(0x11, RomRoutine(Int11));
  SetVector(0x12, RomRoutine(Int12));
  SetVector(0x15, RomRoutine(Int15));
  SetVector(0x2F, RomRoutine(Int2F));
}

void SetBiosComPorts(const uint16_t bases[4]) {
  uint16_t count = 0;
  for (int i = 0; i < 4; ++i) {
    SetRawW(FarPtr(bda::kSeg, uint16_t(bda::kComBase + 2 * i)).Linear(), bases[i]);
    if (bases[i]) ++count;
  }
  uint32_t equip = FarPtr(bda::kSeg, bda::kEquipment).Linear();
  SetRawW(equip, uint16_t((RawW(equip) & ~kEquipSerialMask) | (count << kEquipSerialShift)));
}

void ChainTo(FarPtr previous, Registers& r) {
  if (Routine fn = RoutineAt(previous)) fn(r);
}

}  // namespace pc
