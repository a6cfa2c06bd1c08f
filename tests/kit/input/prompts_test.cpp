// Yes/no and hot-key prompts, verbatim output and the cursor calls, as the caller's
// terminal receives them.
#include "kit/input/prompts.h"

#include <gtest/gtest.h>

#include "kit/output/kit_texts.h"
#include "kit/output/plain_output.h"
#include "tests/kit/session/session_fixture.h"
#include "tests/support/case_names.h"

namespace velkan {
namespace {

class PromptTest : public SessionTest {
 protected:
  // Kit texts are shared by the whole program, so a word one test replaces, such as "Ja" for
  // "Yes", would show up in later tests unless it is reset here.
  void TearDown() override {
    ResetKitTexts();
    SessionTest::TearDown();
  }
};

struct YesNoCase {
  const char* name;
  const char* typed;
  bool defaultYes;
  bool answer;
  const char* word;
};
void PrintTo(const YesNoCase& c, std::ostream* os) {
  *os << c.name;
}

class YesNoTest : public PromptTest, public ::testing::WithParamInterface<YesNoCase> {};

TEST_P(YesNoTest, TakesOnlyAnAnswerAndEchoesItsWord) {
  ConnectCaller();
  Type(GetParam().typed);
  // Starts as the opposite of the expected answer, so a run that ends before the prompt returns
  // can't pass by chance.
  bool answer = !GetParam().answer;
  EXPECT_EQ(
      RunInProgram([&] { answer = DoorAskYesNo("Sure? [Y/n] ", GetParam().defaultYes); }, false),
      0);
  EXPECT_EQ(answer, GetParam().answer);
  EXPECT_EQ(Sent(), std::string("Sure? [Y/n] ") + GetParam().word + "\r\n");
}

// In OthersIgnored the x, 7, spaces, Up sequence and q neither answer nor echo; the n then gives
// No although the default is yes.
INSTANTIATE_TEST_SUITE_P(Answers, YesNoTest,
                         ::testing::Values(YesNoCase{"LowerY", "y", false, true, "Yes"},
                                           YesNoCase{"UpperN", "N", true, false, "No"},
                                           YesNoCase{"EnterTakesYes", "\r", true, true, "Yes"},
                                           YesNoCase{"EnterTakesNo", "\r", false, false, "No"},
                                           YesNoCase{"OthersIgnored", "x7 \x1b[Aq n", true, false,
                                                     "No"}),
                         testsupport::PrintedName{});

// Replacing the text changes the echoed word, not the key: y still answers yes.
TEST_F(PromptTest, ReplacedWordsAreShown) {
  ConnectCaller();
  SetKitText(KitTextId::kYes, "Ja");
  Type("y");
  EXPECT_EQ(RunInProgram([] { DoorAskYesNo("? ", false); }, false), 0);
  EXPECT_EQ(Sent(), "? Ja\r\n");
}

// x and z aren't in "ABQ" and leave no echo. The b matches B, and the capital is both returned and
// shown, followed by CR LF.
TEST_F(PromptTest, HotKeyMenuTakesOnlyItsKeysUpperCased) {
  ConnectCaller();
  Type("xzb");
  uint8_t key = 0;
  EXPECT_EQ(RunInProgram([&] { key = DoorHotKeyMenu("(A)dd (B)rowse (Q)uit: ", "ABQ"); }, false),
            0);
  EXPECT_EQ(key, 'B');
  EXPECT_EQ(Sent(), "(A)dd (B)rowse (Q)uit: B\r\n");
}

// ESC and BEL each become a dot, which leaves "[2J" as harmless text, while CR, LF and TAB pass
// unchanged.
TEST_F(PromptTest, VerbatimExpandsNoCodeAndNeutersControls) {
  ConnectCaller();
  EXPECT_EQ(RunInProgram([] { DoorWriteVerbatim("|04@X1F@USER@ \x1b[2J\a\r\n\tend"); }, false), 0);
  EXPECT_EQ(Sent(), "|04@X1F@USER@ .[2J.\r\n\tend");
}

TEST_F(PromptTest, CursorCallsNeedAnsi) {
  ConnectCaller();
  session.ansiEnabled = true;
  EXPECT_EQ(RunInProgram(
                [] {
                  // Column comes first here but row comes first in the sequence: (12, 3) is sent
                  // as "3;12H".
                  DoorGotoXY(12, 3);
                  DoorClearToEndOfLine();
                },
                false),
            0);
  EXPECT_EQ(Sent(), "\x1b[3;12H\x1b[K");
  // Without this the first run's sequences would still be in Sent() and the empty check below
  // would fail.
  ForgetSent();
  session.ansiEnabled = false;
  EXPECT_EQ(RunInProgram(
                [] {
                  DoorGotoXY(12, 3);
                  DoorClearToEndOfLine();
                },
                false),
            0);
  EXPECT_EQ(Sent(), "");
}

}  // namespace
}  // namespace velkan
