// The machine's service gate: a platform call that finds nothing due does no work, and
// one that comes after anything the program could see does it all.
#include "pc/machine.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "host/host_clock.h"
#include "pc/clock.h"
#include "pc/cpu.h"
#include "pc/io.h"
#include "pc/memory.h"
#include "pc/pic.h"
#include "tests/support/case_names.h"

namespace {

// The cases hold functions: a failure names the case rather than dumping its bytes.
using testsupport::PrintTo;

// Host time that moves only when the test says.
class StepClock : public pc::HostClock {
 public:
  int64_t now = 5000000;
  int64_t MonotonicMicros() override { return now; }
  int64_t LocalMicros() override { return 0; }
};

class CountingPump : public pc::HostPump {
 public:
  int pumps = 0;
  int advances = 0;
  void Pump() override { ++pumps; }
  void Advance() override { ++advances; }
};

int taken;
void CountingHandler(pc::Registers&) {
  ++taken;
}
void OtherHandler(pc::Registers&) {
  taken += 100;
}

// An unclaimed port: a platform call that touches no device.
constexpr uint16_t kNoDevice = 0x80;

class MachineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pc::ResetMachine();
    pc::SetHostClock(&clock);
    pc::StartClockAt(pc::DateTime{2026, 6, 1, 1, 12, 0, 0, 0}, 1.0);
    taken = 0;
    pc::AddPump(&pump);
    pc::PortIn(kNoDevice);  // the first call after a start does everything once
  }
  void TearDown() override {
    pc::ResetMachine();
    pc::SetHostClock(&host::TheRealClock());
  }
  StepClock clock;
  CountingPump pump;
};

uint32_t TickCount() {
  return pc::PeekL(0x40, 0x6C);
}

TEST_F(MachineTest, CallsBetweenDeadlinesDoNoWork) {
  uint64_t work = pc::machineCounters.serviceWork;
  for (int i = 0; i < 1000; ++i) pc::PortIn(kNoDevice);
  EXPECT_EQ(pc::machineCounters.serviceWork, work);
  clock.now += 100;
  pc::PortIn(kNoDevice);
  EXPECT_EQ(pc::machineCounters.serviceWork, work + 1) << "the pump interval passed";
}

TEST_F(MachineTest, HostIsPumpedAtTheIntervalDevicesAdvancedAtTheirEvents) {
  int before = pump.pumps;
  clock.now += 99;
  pc::PortIn(kNoDevice);
  EXPECT_EQ(pump.pumps, before);
  clock.now += 1;
  pc::PortIn(kNoDevice);
  EXPECT_EQ(pump.pumps, before + 1);
  // A device that changes state in 30 us is brought up to date then, without a pump.
  pc::ServiceBy(clock.now + 30);
  clock.now += 29;
  pc::PortIn(kNoDevice);
  EXPECT_EQ(pump.advances, 0);
  clock.now += 1;
  pc::PortIn(kNoDevice);
  EXPECT_EQ(pump.advances, 1);
  EXPECT_EQ(pump.pumps, before + 1);
}

TEST_F(MachineTest, TickCountMovesAtTheEdgeItself) {
  uint32_t first = TickCount();
  int64_t toEdge = pc::MicrosToNextTick();
  // Reads close before the edge keep the count; the first read at the edge has the next.
  clock.now += toEdge - 1;
  EXPECT_EQ(TickCount(), first);
  clock.now += 1;
  EXPECT_EQ(TickCount(), first + 1);
  // A whole tick later, and then one set by hand, show at the next read too.
  clock.now += pc::MicrosToNextTick();
  EXPECT_EQ(TickCount(), first + 2);
  pc::AdvanceClock(10 * 54926);
  EXPECT_EQ(TickCount(), first + 12);
}

TEST_F(MachineTest, HostClockGoingBackIsFollowed) {
  uint32_t first = TickCount();
  clock.now -= 2 * 54925;
  EXPECT_EQ(TickCount(), first - 2);
}

TEST_F(MachineTest, HangupRunsItsHandlerAtTheNextCall) {
  static int hangups;
  hangups = 0;
  pc::SetHangupHandler([] { ++hangups; });
  pc::RaiseHangup();
  EXPECT_EQ(hangups, 0);
  pc::PortIn(kNoDevice);
  EXPECT_EQ(hangups, 1);
  pc::PortIn(kNoDevice);
  EXPECT_EQ(hangups, 1);
}

// The host's wait as a sleeping process sees it: the time it was given passes, unless
// input comes first (after wakeAfter micros).
class SleepingWaiter : public pc::HostWaiter {
 public:
  explicit SleepingWaiter(StepClock& c) : clock(c) {}
  void WaitForInput(int64_t maxMicros) override {
    ++waits;
    clock.now += wakeAfter >= 0 && wakeAfter < maxMicros ? wakeAfter : maxMicros;
  }
  StepClock& clock;
  int waits = 0;
  int64_t wakeAfter = -1;
};

// A program's pass between its yields: it looks at a few things.
void Pass() {
  for (int i = 0; i < 8; ++i) pc::PortIn(kNoDevice);
}

struct YieldCase {
  std::string name;
  int yieldsPerPass;
  int ticksPerPass;  // how far the tick count moves from one pass to the next
  int waitsPerPass;  // once the machine has seen how the program yields
};

class YieldTest : public MachineTest, public ::testing::WithParamInterface<YieldCase> {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    pc::SetHostWaiter(&waiter);
  }
  void TearDown() override {
    pc::SetHostWaiter(nullptr);
    MachineTest::TearDown();
  }
  SleepingWaiter waiter{clock};
};

TEST_P(YieldTest, PassesMeetEveryTickTheyWouldWithOneWaitEach) {
  const YieldCase& c = GetParam();
  auto passes = [&](int n) {
    std::vector<uint32_t> ticks;
    for (int i = 0; i < n; ++i) {
      for (int y = 0; y < c.yieldsPerPass; ++y) pc::Idle();
      ticks.push_back(TickCount());
      Pass();
    }
    return ticks;
  };
  passes(3);  // the machine learns how the program yields
  int waits = waiter.waits;
  std::vector<uint32_t> ticks = passes(6);
  for (size_t i = 1; i < ticks.size(); ++i)
    EXPECT_EQ(ticks[i] - ticks[i - 1], uint32_t(c.ticksPerPass)) << "pass " << i;
  EXPECT_EQ(waiter.waits - waits, 6 * c.waitsPerPass);
}

INSTANTIATE_TEST_SUITE_P(Programs, YieldTest,
                         ::testing::Values(YieldCase{"OneYieldAPass", 1, 1, 1},
                                           YieldCase{"TwoYieldsInARow", 2, 2, 1},
                                           YieldCase{"ThreeYieldsInARow", 3, 3, 2}),
                         [](const ::testing::TestParamInfo<YieldCase>& i) { return i.param.name; });

TEST_F(YieldTest, InputDuringThePairsWaitIsSeenAtOnce) {
  for (int i = 0; i < 3; ++i) {
    pc::Idle();
    pc::Idle();
    Pass();
  }
  uint32_t before = TickCount();
  int waits = waiter.waits;
  waiter.wakeAfter = 1000;  // a key, a millisecond into the first yield's wait
  pc::Idle();
  pc::Idle();
  EXPECT_EQ(waiter.waits - waits, 1) << "the second yield does not sleep again";
  EXPECT_EQ(TickCount(), before) << "the pass runs a millisecond later, within the tick";
}

// Each way an IRQ that is already high becomes one the CPU takes, with time standing
// still: only the controller's own report can open the gate.
struct RequestCase {
  std::string name;
  std::function<void()> arrange;  // leaves IRQ 4 high but not takeable
  std::function<void()> release;  // makes it takeable
};

class RequestTest : public MachineTest, public ::testing::WithParamInterface<RequestCase> {};

pc::IrqLine* irq4;
pc::IrqLine* irq3;
void Irq3Handler(pc::Registers&) {
  // Stays in service: no EOI.
  ++taken;
}

TEST_P(RequestTest, TakenAtTheVeryNextCall) {
  pc::InstallPic();
  pc::SetVector(0x0C, pc::ProgramRoutine(CountingHandler));
  pc::SetVector(0x0B, pc::ProgramRoutine(Irq3Handler));
  irq4 = pc::PicIrqLine(4);
  irq3 = pc::PicIrqLine(3);
  GetParam().arrange();
  int before = taken;
  pc::PortIn(kNoDevice);
  pc::PortIn(kNoDevice);
  EXPECT_EQ(taken, before) << "taken before its release";
  bool was = pc::DisableInterrupts();
  GetParam().release();
  pc::PortIn(kNoDevice);
  EXPECT_EQ(taken, before) << "taken with the flag clear";
  pc::RestoreInterrupts(was);
  EXPECT_EQ(taken, before + 1);
  irq4->Set(false);
  irq3->Set(false);
}

INSTANTIATE_TEST_SUITE_P(
    Releases, RequestTest,
    ::testing::Values(RequestCase{"LineRises", [] { pc::PortOut(0x21, 0xE8); },
                                  [] { irq4->Set(true); }},
                      RequestCase{"Unmasked",
                                  [] {
                                    pc::PortOut(0x21, 0xF8);
                                    irq4->Set(true);
                                  },
                                  [] { pc::PortOut(0x21, 0xE8); }},
                      RequestCase{"HigherLevelEnds",
                                  [] {
                                    pc::PortOut(0x21, 0xE0);
                                    irq3->Set(true);
                                    pc::PortIn(kNoDevice);  // IRQ 3 taken, left in service
                                    irq4->Set(true);
                                  },
                                  [] { pc::PortOut(0x20, 0x20); }},
                      RequestCase{"SlaveUnmasked",
                                  [] {
                                    pc::SetVector(0x73, pc::ProgramRoutine(CountingHandler));
                                    irq4 = pc::PicIrqLine(11);
                                    irq4->Set(true);
                                  },
                                  [] { pc::PortOut(0xA1, 0xF7); }}),
    [](const ::testing::TestParamInfo<RequestCase>& i) { return i.param.name; });

// However a program rewrites a vector, the next interrupt goes where it now points.
struct VectorWrite {
  std::string name;
  std::function<void(uint8_t n, pc::FarPtr to)> write;
};

class VectorTest : public MachineTest, public ::testing::WithParamInterface<VectorWrite> {};

TEST_P(VectorTest, DispatchFollowsTheTable) {
  constexpr uint8_t kVector = 0x60;
  pc::SetVector(kVector, pc::ProgramRoutine(CountingHandler));
  pc::IntrAx(kVector, 0);
  EXPECT_EQ(taken, 1);
  GetParam().write(kVector, pc::ProgramRoutine(OtherHandler));
  pc::IntrAx(kVector, 0);
  EXPECT_EQ(taken, 101);
}

INSTANTIATE_TEST_SUITE_P(
    Writes, VectorTest,
    ::testing::Values(
        VectorWrite{"SetVector", [](uint8_t n, pc::FarPtr to) { pc::SetVector(n, to); }},
        VectorWrite{"PokeL",
                    [](uint8_t n, pc::FarPtr to) { pc::PokeL(0, uint16_t(n * 4), to.AsDword()); }},
        VectorWrite{"OffsetWordOnly",
                    [](uint8_t n, pc::FarPtr to) { pc::PokeW(0, uint16_t(n * 4), to.ofs); }},
        VectorWrite{"RawBytes",
                    [](uint8_t n, pc::FarPtr to) {
                      uint32_t v = to.AsDword();
                      for (int i = 0; i < 4; ++i)
                        *pc::Mem(uint32_t(n * 4 + i)) = uint8_t(v >> (8 * i));
                    }}),
    [](const ::testing::TestParamInfo<VectorWrite>& i) { return i.param.name; });

}  // namespace
