// The door's idle hook and redraw hook as the key wait runs them.
#include "kit/session/door_hooks.h"

#include <gtest/gtest.h>

#include "kit/input/key_sequences.h"
#include "kit/output/output_pipeline.h"
#include "pc/clock.h"
#include "pc/keyboard.h"
#include "tests/kit/session/session_fixture.h"

namespace velkan {
namespace {

int idleRuns = 0, redraws = 0;

class DoorHookTest : public SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    idleRuns = redraws = 0;
  }
  void TearDown() override {
    SetIdleHook(nullptr, 0);
    SetRedrawHook(nullptr);
    SessionTest::TearDown();
  }
};

TEST_F(DoorHookTest, IdleHookRunsWhileTheWaitWaits) {
  ConnectCaller();
  pc::StartClockAt(pc::ClockNow(), 1);
  SetIdleHook([] { ++idleRuns; }, 100);
  EXPECT_EQ(RunInProgram([] { DoorGetKeyWithin(700); }, false), 0);
  EXPECT_GE(idleRuns, 3);
  // Not on every pass: a pass is far shorter than 100 ms.
  EXPECT_LE(idleRuns, 8);
}

TEST_F(DoorHookTest, RedrawHookRunsAfterAWarningWroteOverTheScreen) {
  ConnectCaller();
  session.timeLimitEnforced = true;
  session.timeLimitMinutes = 2;
  session.callStartTime = {9, 5, 0, 0};
  SetRedrawHook([] {
    ++redraws;
    DoorWrite("[redrawn]");
  });
  Type("k");
  EXPECT_EQ(RunInProgram([] { DoorGetKey(); }, false), 0);
  EXPECT_EQ(redraws, 1);
  std::string sent = Sent();
  EXPECT_NE(sent.find("remaining for this call.\x1b[1B\x1b[53D[redrawn]"), std::string::npos)
      << sent;
}

TEST_F(DoorHookTest, RedrawHookRunsAfterTheSysopWroteToTheCaller) {
  ConnectCaller();
  pc::StartClockAt(pc::ClockNow(), 1);
  SetRedrawHook([] { ++redraws; });
  // F1 only changes the sysop's bar; Alt+G (garbage to the caller) writes over the screen.
  pc::PushKey(0, 0x3B);
  EXPECT_EQ(RunInProgram([] { DoorGetKeyWithin(100); }, false), 0);
  EXPECT_EQ(redraws, 0);
  pc::PushKey(0, 0x22);
  EXPECT_EQ(RunInProgram([] { DoorGetKeyWithin(100); }, false), 0);
  EXPECT_EQ(redraws, 1);
}

TEST_F(DoorHookTest, NoHooksNoChange) {
  ConnectCaller();
  Type("k");
  uint8_t key = 0;
  EXPECT_EQ(RunInProgram([&] { key = DoorGetKey(); }, false), 0);
  EXPECT_EQ(key, 'k');
  EXPECT_EQ(Sent(), "");
}

}  // namespace
}  // namespace velkan
