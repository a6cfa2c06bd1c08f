// The kit's replaceable words: the defaults are the kit's own texts, a replacement is
// what the caller gets, in the kit's own screens too.
#include "kit/output/kit_texts.h"

#include <gtest/gtest.h>

#include "kit/session/key_input.h"
#include "tests/kit/session/session_fixture.h"

namespace velkan {
namespace {

class KitTextTest : public SessionTest {
 protected:
  // Replaced texts outlive a test, so they are put back here even when a test stops early;
  // otherwise a later test would meet the German warning.
  void TearDown() override {
    ResetKitTexts();
    SessionTest::TearDown();
  }
};

TEST_F(KitTextTest, DefaultsAreTheKitsWords) {
  EXPECT_EQ(KitText(KitTextId::kTwoMinuteWarning).Std(),
            "Warning: Less then 2 minutes remaining for this call.");
  EXPECT_EQ(KitText(KitTextId::kTimeExpired).Std(),
            "Your time limit has expired, please call back tomorrow.");
  EXPECT_EQ(KitText(KitTextId::kInactivityWarning).Std(), "Warning: Inactivity timeout in ");
  EXPECT_EQ(KitText(KitTextId::kMorePrompt).Std(), "More [Y/n] >");
  EXPECT_EQ(KitText(KitTextId::kShellLeave).Std(), "SysOp has left the building...");
  // kCount is no text of its own, and asking for it gives an empty string.
  EXPECT_EQ(KitText(KitTextId::kCount).Std(), "");
}

TEST_F(KitTextTest, ReplacedWarningIsShownAndTheCursorComesBackByItsLength) {
  ConnectCaller();
  SetKitText(KitTextId::kTwoMinuteWarning, "Noch 2 Minuten!");
  session.timeLimitEnforced = true;
  session.timeLimitMinutes = 2;
  session.callStartTime = {9, 5, 0, 0};
  Type("k");
  EXPECT_EQ(RunInProgram([] { DoorReadKey(); }, false), 0);
  // The cursor goes up one row, the bell rings twice, then the text is written. Coming back takes
  // one row down and 15 columns left, the length of this replacement; the default text needs 53.
  EXPECT_EQ(Sent(), "\x1b[1A\a\aNoch 2 Minuten!\x1b[1B\x1b[15D");
  ResetKitTexts();
  EXPECT_EQ(KitText(KitTextId::kTwoMinuteWarning).Std(),
            "Warning: Less then 2 minutes remaining for this call.");
}

}  // namespace
}  // namespace velkan
