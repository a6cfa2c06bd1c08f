#include "pc/keyboard.h"

#include "pc/bios_data.h"
#include "pc/cpu.h"
#include "pc/machine.h"
#include "pc/memory.h"

namespace pc {

namespace {

constexpr uint16_t kBufStart = bda::kKbdBuffer;     // 001Eh
constexpr uint16_t kBufEnd = bda::kKbdBuffer + 32;  // 003Eh, one past the last word
constexpr int kSlots = 16;

// The shift state each queued key was typed with, by buffer slot. The BIOS keeps only
// the live state; keeping it per key lets a program that reads a key see the Shift it
// was typed with, however late it reads.
uint8_t slotShift[kSlots];
// Where the head was when the keyboard last looked.
uint16_t knownHead = kBufStart;
uint32_t headMoves = 0;

uint32_t Bda(uint16_t ofs) {
  return (uint32_t(bda::kSeg) << 4) + ofs;
}
uint16_t Head() {
  return RawW(Bda(bda::kKbdHead));
}
uint16_t Tail() {
  return RawW(Bda(bda::kKbdTail));
}
bool ValidSlot(uint16_t ofs) {
  return ofs >= kBufStart && ofs < kBufEnd && (ofs & 1) == 0;
}
uint16_t Next(uint16_t ofs) {
  return ofs + 2 >= kBufEnd ? kBufStart : uint16_t(ofs + 2);
}
int SlotOf(uint16_t ofs) {
  return (ofs - kBufStart) / 2;
}

void TakeKey(uint16_t& key) {
  uint16_t head = Head();
  key = RawW(Bda(head));
  *Mem(Bda(bda::kShiftFlags)) = slotShift[SlotOf(head)];
  knownHead = Next(head);
  SetRawW(Bda(bda::kKbdHead), knownHead);
}

bool HasKey() {
  SyncKeyboard();
  return ValidSlot(Head()) && ValidSlot(Tail()) && Head() != Tail();
}

void KeyboardBios(Registers& r) {
  switch (r.ah) {
    case 0x00:
    case 0x10: {
      while (!HasKey()) {
        // The BIOS waits with interrupts on; the machine sleeps until a key can come.
        EnableInterrupts();
        Idle();
        DisableInterrupts();
      }
      TakeKey(r.ax);
      break;
    }
    case 0x01:
    case 0x11:
      if (HasKey()) {
        r.ax = RawW(Bda(Head()));
        r.flags &= uint16_t(~kFlagZero);
      } else {
        r.flags |= kFlagZero;
      }
      break;
    case 0x02:
      r.al = *Mem(Bda(bda::kShiftFlags));
      break;
    case 0x12:
      r.al = *Mem(Bda(bda::kShiftFlags));
      r.ah = 0;
      break;
    case 0x05:
      r.al = PushKey(r.cl, r.ch, 0) ? 0 : 1;
      break;
    default:
      break;
  }
}

class KeyboardWatch : public HostPump {
 public:
  void Pump() override { SyncKeyboard(); }
};
KeyboardWatch watch;

}  // namespace

void InstallKeyboard() {
  for (auto& s : slotShift) s = 0;
  knownHead = kBufStart;
  SetRawW(Bda(bda::kKbdHead), kBufStart);
  SetRawW(Bda(bda::kKbdTail), kBufStart);
  SetRawW(Bda(bda::kKbdBufStart), kBufStart);
  SetRawW(Bda(bda::kKbdBufEnd), kBufEnd);
  *Mem(Bda(bda::kShiftFlags)) = 0;
  SetVector(0x16, RomRoutine(KeyboardBios));
  AddPump(&watch);
}

void SyncKeyboard() {
  uint16_t head = Head();
  if (head == knownHead) return;
  ++headMoves;
  if (ValidSlot(head) && ValidSlot(knownHead)) {
    // The program took keys past the BIOS; the last one it passed is the one read.
    uint16_t p = knownHead, last = knownHead;
    for (int i = 0; i < kSlots && p != head; ++i) {
      last = p;
      p = Next(p);
    }
    if (p == head) *Mem(Bda(bda::kShiftFlags)) = slotShift[SlotOf(last)];
  }
  knownHead = head;
}

bool PushKey(uint8_t ascii, uint8_t scan, uint8_t shiftFlags) {
  SyncKeyboard();
  bool was = DisableInterrupts();
  uint16_t tail = Tail();
  bool ok = ValidSlot(tail) && Next(tail) != Head();
  if (ok) {
    SetRawW(Bda(tail), uint16_t((scan << 8) | ascii));
    slotShift[SlotOf(tail)] = shiftFlags;
    SetRawW(Bda(bda::kKbdTail), Next(tail));
    NoteActivity();
  }
  RestoreInterrupts(was);
  return ok;
}

uint32_t KeyboardHeadMoves() {
  return headMoves;
}

int KeysQueued() {
  uint16_t h = Head(), t = Tail();
  if (!ValidSlot(h) || !ValidSlot(t)) return 0;
  return ((t - h + 32) % 32) / 2;
}

}  // namespace pc
