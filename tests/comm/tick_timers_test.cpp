/*
 * Checks tick timers, delays and conversions between ticks and seconds on the emulated BIOS clock.
 * The timer tests stop that clock and move it by hand, so the expected counts are exact, also
 * across midnight. The delay tests let it run and measure the wait with the host's monotonic
 * clock.
 */
#include <gtest/gtest.h>

#include "comm/tick_timer.h"
#include "host/host_clock.h"
#include "pc/clock.h"
#include "pc/machine.h"

namespace velkan {
namespace {

constexpr int64_t kMicrosPerDay = 86400LL * 1000000;

// Microseconds after midnight at which BIOS tick n begins.
int64_t TickStart(int64_t n) {
  // A tick is 65536 periods of a 1193182 Hz clock, about 54925.4 microseconds. The division rounds
  // up, so tick 1 begins at 54926; at 54925 the count would still be 0.
  return (n * 65536 * 1000000 + 1193181) / 1193182;
}

// A stopped machine clock that the test moves by hand, tick by tick.
class StoppedClock : public ::testing::Test {
 protected:
  void SetUp() override {
    pc::ResetMachine();
    pc::SetHostClock(&host::TheRealClock());
    pc::DateTime start;
    start.year = 2024;
    start.month = 3;
    start.day = 9;
    start.weekday = 6;
    pc::StartClockAt(start, 0);
    position = 0;
  }
  // Moves to just after the start of tick n counted from the first midnight; n past
  // TicksPerDay lies in the next day.
  void GoToTick(int64_t n) {
    int64_t day = n / TicksPerDay;
    // Each day counts its ticks from its own midnight. The extra 1000 microseconds land well
    // inside the tick, away from rounding at its edge.
    int64_t target = day * kMicrosPerDay + TickStart(n % TicksPerDay) + 1000;
    // AdvanceClock takes a step, not a time, so position keeps the last target.
    pc::AdvanceClock(target - position);
    position = target;
  }
  int64_t position = 0;
};

TEST_F(StoppedClock, ReadsTheBiosCount) {
  GoToTick(12345);
  EXPECT_EQ(ReadTickCount(), 12345);
  GoToTick(TicksPerDay - 1);
  EXPECT_EQ(ReadTickCount(), TicksPerDay - 1);
  GoToTick(TicksPerDay);
  EXPECT_EQ(ReadTickCount(), 0);
}

TEST_F(StoppedClock, ZeroLengthExpiresWithTheNextTick) {
  GoToTick(1000);
  TickTimer t;
  StartTimer(t, 0);
  // A timer runs out when the count has passed expireTick, not when it reaches it.
  EXPECT_FALSE(TimerExpired(t));
  EXPECT_EQ(ElapsedTicks(t), 0);
  GoToTick(1001);
  EXPECT_TRUE(TimerExpired(t));
  EXPECT_EQ(ElapsedTicks(t), 1);
}

TEST_F(StoppedClock, NegativeLengthIsExpiredAtOnce) {
  GoToTick(500);
  TickTimer t;
  StartTimer(t, -5);
  EXPECT_TRUE(TimerExpired(t));
}

TEST_F(StoppedClock, TimerAcrossMidnight) {
  const int64_t start = TicksPerDay - 10;
  GoToTick(start);
  TickTimer t;
  StartTimer(t, 36);
  EXPECT_EQ(t.startTick, TicksPerDay - 10);
  // The end is kept beyond the day's last tick instead of wrapping to 26. The timer still runs 36
  // ticks in and is over at 37, when the BIOS count reads 27.
  EXPECT_EQ(t.expireTick, TicksPerDay + 26);
  for (int k = 0; k <= 36; ++k) {
    GoToTick(start + k);
    EXPECT_FALSE(TimerExpired(t)) << k << " ticks in";
    EXPECT_EQ(ElapsedTicks(t), k);
  }
  GoToTick(start + 37);
  EXPECT_TRUE(TimerExpired(t));
  EXPECT_EQ(ReadTickCount(), 27);
}

TEST_F(StoppedClock, ElapsedCountsOnThroughMidnight) {
  GoToTick(TicksPerDay - 10);
  TickTimer t;
  StartTimer(t, 36);
  GoToTick(TicksPerDay + 12);
  EXPECT_EQ(ElapsedTicks(t), 22);
  // 22 ticks at about 18.2 a second are 1.2 seconds, which rounds to 1.
  EXPECT_EQ(ElapsedSeconds(t), 1);
}

TEST_F(StoppedClock, LengthsCapAtOneDay) {
  GoToTick(100);
  TickTimer t;
  StartTimerSeconds(t, 86400);
  EXPECT_EQ(t.expireTick - t.startTick, TicksPerDay);
  // A longer timer is cut to one day, so the 1000 extra ticks are lost.
  StartTimer(t, TicksPerDay + 1000);
  EXPECT_EQ(t.expireTick - t.startTick, TicksPerDay);
  EXPECT_EQ(SecondsToTicks(86400), 1573043);
}

TEST_F(StoppedClock, ZeroDelaysReturnAtOnce) {
  // On a stopped clock a wait of even one tick would never end.
  DelayTicks(0);
  DelayTicks(-3);
  DelayMs(0);
  SUCCEED();
}

TEST(TickConversions, SecondsAndTicks) {
  const std::pair<int32_t, int32_t> toTicks[] = {
      {1, 18}, {10, 182}, {60, 1092}, {180, 3277}, {0, 0}};
  for (auto [s, t] : toTicks) EXPECT_EQ(SecondsToTicks(s), t) << s;
  // Rounding is to the nearest second: 9 ticks are 0.49 seconds and give 0, 10 are 0.55 and give
  // 1.
  const std::pair<int32_t, int32_t> toSeconds[] = {{9, 0}, {10, 1}, {28, 2}, {1092, 60}, {0, 0}};
  for (auto [t, s] : toSeconds) EXPECT_EQ(TicksToSeconds(t), s) << t;
  EXPECT_EQ(TicksToSeconds(TicksPerDay), 86400);
}

class RunningClock : public ::testing::Test {
 protected:
  void SetUp() override {
    pc::ResetMachine();
    pc::SetHostClock(&host::TheRealClock());
    pc::StartClockFromHost();
  }
};

TEST_F(RunningClock, DelayMsWaitsAtLeastTheTimeAsked) {
  // SetUp starts only the clock, so the test makes this call before it looks at loopsPerMs.
  InitTickTimers();
  EXPECT_GT(loopsPerMs, 0u);
  for (uint16_t ms : {1, 20, 50}) {
    int64_t before = host::TheRealClock().MonotonicMicros();
    DelayMs(ms);
    int64_t waited = host::TheRealClock().MonotonicMicros() - before;
    EXPECT_GE(waited, int64_t(ms) * 1000) << ms << " ms";
  }
}

TEST_F(RunningClock, DelayTicksWaitsTheTicks) {
  int64_t before = host::TheRealClock().MonotonicMicros();
  DelayTicks(2);
  int64_t waited = host::TheRealClock().MonotonicMicros() - before;
  // Two whole ticks have to pass wherever in a tick the wait began; counting two tick changes
  // could fall short.
  EXPECT_GE(waited, 2 * 54925);
}

}  // namespace
}  // namespace velkan
