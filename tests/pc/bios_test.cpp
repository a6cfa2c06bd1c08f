/*
 * Checks the BIOS services a program reaches by interrupt: the model byte and configuration table,
 * the idle calls, the answer to unsupported functions, the equipment word and the COM port bases.
 * Each test starts on a reset machine, installs the BIOS for a machine kind, raises interrupts and
 * looks at the registers and memory they leave. A counting waiter stands in for the host, so a
 * test can see whether a call gave time away.
 */
#include "pc/bios.h"

#include <gtest/gtest.h>

#include "host/host_clock.h"
#include "pc/bios_data.h"
#include "pc/clock.h"
#include "pc/machine.h"
#include "pc/memory.h"
#include "tests/support/case_names.h"

namespace {

class CountingWaiter : public pc::HostWaiter {
 public:
  int waits = 0;
  void WaitForInput(int64_t) override { ++waits; }
};

class BiosTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pc::ResetMachine();
    pc::SetHostClock(&host::TheRealClock());
    pc::SetHostWaiter(&waiter);
  }
  // The waiter is a member of the fixture and dies with it, so the machine has to drop its pointer
  // first.
  void TearDown() override { pc::SetHostWaiter(nullptr); }
  CountingWaiter waiter;
};

struct ModelCase {
  pc::MachineKind kind;
  uint8_t model, submodel, feature1;
};
void PrintTo(const ModelCase& c, std::ostream* os) {
  *os << (c.kind == pc::MachineKind::kAt ? "AT" : "PS/2");
}

class BiosModelTest : public BiosTest, public ::testing::WithParamInterface<ModelCase> {};

TEST_P(BiosModelTest, ModelByteAndConfigurationTable) {
  const ModelCase& c = GetParam();
  pc::InstallBios(c.kind);
  EXPECT_EQ(pc::PeekB(0xF000, 0xFFFE), c.model);
  pc::Registers r;
  r.ah = 0xC0;
  // Carry is set beforehand, so the check after the call proves that the BIOS cleared it.
  r.flags = pc::kFlagCarry;
  pc::Intr(0x15, r);
  EXPECT_FALSE(r.flags & pc::kFlagCarry);
  EXPECT_EQ(r.ah, 0);
  ASSERT_FALSE(r.es == 0 && r.bx == 0);
  // The table opens with a length word that does not count itself, which puts the model at offset
  // 2.
  EXPECT_EQ(pc::PeekW(r.es, r.bx), 8);
  EXPECT_EQ(pc::PeekB(r.es, uint16_t(r.bx + 2)), c.model);
  EXPECT_EQ(pc::PeekB(r.es, uint16_t(r.bx + 3)), c.submodel);
  EXPECT_EQ(pc::PeekB(r.es, uint16_t(r.bx + 5)), c.feature1);
}

INSTANTIATE_TEST_SUITE_P(Kinds, BiosModelTest,
                         ::testing::Values(ModelCase{pc::MachineKind::kAt, 0xFC, 0x01, 0x00},
                                           ModelCase{pc::MachineKind::kPs2, 0xF8, 0x00, 0x02}),
                         testsupport::PrintedName{});

TEST_F(BiosTest, IdleCallsGiveTheHostTheTime) {
  pc::InstallBios(pc::MachineKind::kAt);
  pc::Registers r;
  r.ax = 0x1000;
  pc::Intr(0x15, r);
  EXPECT_EQ(waiter.waits, 1);
  // AL comes back as 0, the sign that the idle call is supported: 1680h turns into 1600h.
  EXPECT_EQ(pc::IntrAx(0x2F, 0x1680), 0x1600);
  EXPECT_EQ(waiter.waits, 2);
}

TEST_F(BiosTest, OtherFunctionsAreNotSupported) {
  pc::InstallBios(pc::MachineKind::kPs2);
  pc::Registers r;
  r.ax = 0x8800;
  pc::Intr(0x15, r);
  EXPECT_TRUE(r.flags & pc::kFlagCarry);
  // INT 15h reports an unknown function with carry and AH = 86h. INT 2Fh has no such answer: an
  // unclaimed call leaves its registers untouched.
  EXPECT_EQ(r.ah, 0x86);
  pc::Registers m;
  m.ax = 0x4300;
  m.bx = 0x1234;
  pc::Intr(0x2F, m);
  EXPECT_EQ(m.ax, 0x4300);
  EXPECT_EQ(m.bx, 0x1234);
  EXPECT_EQ(waiter.waits, 0);
}

// XmsLike is a plain function without an object to hold state, so the vector it displaces is kept
// here. It must be read before SetVector replaces it.
pc::FarPtr previous2F;
void XmsLike(pc::Registers& r) {
  if (r.ax == 0x4300) {
    r.al = 0x80;
    return;
  }
  pc::ChainTo(previous2F, r);
}

TEST_F(BiosTest, AHandlerChainedInFrontPassesTheRestOn) {
  pc::InstallBios(pc::MachineKind::kAt);
  previous2F = pc::GetVector(0x2F);
  pc::SetVector(0x2F, pc::RomRoutine(XmsLike));
  EXPECT_EQ(pc::IntrAx(0x2F, 0x4300), 0x4380);
  EXPECT_EQ(pc::IntrAx(0x2F, 0x1680), 0x1600);
  EXPECT_EQ(waiter.waits, 1);
}

TEST_F(BiosTest, EquipmentMemoryAndComPorts) {
  pc::InstallBios(pc::MachineKind::kAt);
  EXPECT_EQ(pc::IntrAx(0x12, 0), 640);
  const uint16_t bases[4] = {0x3F8, 0x2F8, 0, 0};
  pc::SetBiosComPorts(bases);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(pc::PeekW(pc::bda::kSeg, uint16_t(2 * i)), bases[i]);
  uint16_t equip = pc::IntrAx(0x11, 0);
  // Bits 9 to 11 of the equipment word count the COM ports; two nonzero bases give 2.
  EXPECT_EQ((equip >> 9) & 7, 2);
  EXPECT_EQ(equip, pc::PeekW(pc::bda::kSeg, pc::bda::kEquipment));
  const uint16_t none[4] = {0, 0, 0, 0};
  pc::SetBiosComPorts(none);
  EXPECT_EQ((pc::IntrAx(0x11, 0) >> 9) & 7, 0);
  // Reinstalling keeps the port count.
  pc::SetBiosComPorts(bases);
  pc::InstallBios(pc::MachineKind::kPs2);
  EXPECT_EQ((pc::IntrAx(0x11, 0) >> 9) & 7, 2);
}

}  // namespace
