#include "pc/keyboard.h"

#include <gtest/gtest.h>

#include "host/host_clock.h"
#include "pc/bios_data.h"
#include "pc/clock.h"
#include "pc/cpu.h"
#include "pc/machine.h"

namespace {

class KeyboardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pc::ResetMachine();
    pc::SetHostClock(&host::TheRealClock());
    pc::InstallKeyboard();
  }
  static pc::Registers Int16(uint8_t ah) {
    pc::Registers r;
    r.ah = ah;
    pc::Intr(0x16, r);
    return r;
  }
  static uint8_t ShiftFlags() { return pc::PeekB(pc::bda::kSeg, pc::bda::kShiftFlags); }
  static uint16_t Head() { return pc::PeekW(pc::bda::kSeg, pc::bda::kKbdHead); }
  static uint16_t Tail() { return pc::PeekW(pc::bda::kSeg, pc::bda::kKbdTail); }
};

TEST_F(KeyboardTest, BufferHoldsFifteenKeysAndDropsTheSixteenth) {
  EXPECT_EQ(Head(), 0x1E);
  EXPECT_EQ(Tail(), 0x1E);
  for (int i = 0; i < 15; ++i) EXPECT_TRUE(pc::PushKey(uint8_t('a' + i), uint8_t(0x10 + i)));
  EXPECT_FALSE(pc::PushKey('z', 0x2C));
  EXPECT_EQ(pc::KeysQueued(), 15);
  for (int i = 0; i < 15; ++i) EXPECT_EQ(Int16(0x00).ax, uint16_t(((0x10 + i) << 8) | ('a' + i)));
  EXPECT_EQ(pc::KeysQueued(), 0);
}

TEST_F(KeyboardTest, PointersWrapAroundTheBuffer) {
  // Walk the head and tail past the end of the buffer several times.
  for (int i = 0; i < 40; ++i) {
    ASSERT_TRUE(pc::PushKey(uint8_t(i), 0x1E));
    ASSERT_TRUE(pc::PushKey(uint8_t(i + 100), 0x1F));
    EXPECT_EQ(Int16(0x10).al, i);
    EXPECT_EQ(Int16(0x10).al, i + 100);
    EXPECT_GE(Head(), 0x1E);
    EXPECT_LT(Head(), 0x3E);
  }
}

TEST_F(KeyboardTest, PeekSetsZeroFlagWhenEmptyAndDoesNotTake) {
  EXPECT_TRUE(Int16(0x01).flags & pc::kFlagZero);
  pc::PushKey(0, 0x3B);  // F1
  pc::Registers r = Int16(0x11);
  EXPECT_FALSE(r.flags & pc::kFlagZero);
  EXPECT_EQ(r.ax, 0x3B00);
  EXPECT_EQ(pc::KeysQueued(), 1);
}

TEST_F(KeyboardTest, EachKeyShowsTheShiftStateItWasTypedWith) {
  pc::PushKey(0, 0x48, pc::kShiftLeft);  // Shift+Up
  pc::PushKey('a', 0x1E, 0);
  pc::PushKey(0, 0x2D, pc::kShiftAlt);  // Alt+X
  // Typing ahead does not change what a program sees until it reads.
  EXPECT_EQ(ShiftFlags(), 0);
  EXPECT_EQ(Int16(0x00).ah, 0x48);
  EXPECT_EQ(ShiftFlags(), pc::kShiftLeft);
  EXPECT_EQ(Int16(0x02).al, pc::kShiftLeft);
  Int16(0x00);
  EXPECT_EQ(ShiftFlags(), 0);
  Int16(0x00);
  EXPECT_EQ(ShiftFlags(), pc::kShiftAlt);
}

TEST_F(KeyboardTest, ProgramMovingTheHeadItselfAlsoUpdatesTheFlags) {
  pc::PushKey('a', 0x1E, 0);
  pc::PushKey('b', 0x30, pc::kShiftCtrl);
  // A flush the way the kit does it: head := tail with interrupts off.
  bool was = pc::DisableInterrupts();
  pc::PokeW(pc::bda::kSeg, pc::bda::kKbdHead, Tail());
  pc::RestoreInterrupts(was);
  pc::SyncKeyboard();
  EXPECT_EQ(ShiftFlags(), pc::kShiftCtrl);
  EXPECT_EQ(pc::KeysQueued(), 0);
  EXPECT_TRUE(Int16(0x01).flags & pc::kFlagZero);
}

TEST_F(KeyboardTest, ReadWaitsForAKeyTypedWhileIdle) {
  // A pump standing in for the host terminal: the key arrives on the first pump
  // after the read started waiting.
  struct LateKey : pc::HostPump {
    int pumps = 0;
    void Pump() override {
      if (++pumps == 3) pc::PushKey('k', 0x25);
    }
  } late;
  pc::AddPump(&late);
  EXPECT_EQ(Int16(0x00).ax, 0x256B);
  EXPECT_GE(late.pumps, 3);
  pc::RemovePump(&late);
}

}  // namespace
