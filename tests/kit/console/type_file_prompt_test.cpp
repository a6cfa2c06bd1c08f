#include "kit/console/type_file_prompt.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "kit/bbsfiles/bbs_files.h"
#include "kit/console/status_bar.h"
#include "pc/keyboard.h"
#include "tests/kit/session/session_fixture.h"

namespace velkan {
namespace {

constexpr uint8_t kScanF1 = 0x3B, kScanT = 0x14;
const std::string kDots(76, '\xFA');

// The sysop types at the dialog: keys go into the BIOS buffer; when the dialog finds it
// empty, the test's next step runs (a look at the screen, more keys).
class TypeFilePromptTest : public SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    ConnectCaller();
    session.carrierCheck = false;
    dropFile.pageLength = 24;
    SetFieldText(dropFile.userName, "DEMO CALLER");
    ShowStatusPage(1);
    pageRow1 = Row(1);
    pageRow2 = Row(2);
    keyboardBios = pc::RoutineAt(pc::GetVector(0x16));
    pc::SetVector(0x16, pc::RomRoutine(WatchedKeyboard));
    whenEmpty = nullptr;
    ranDry = false;
  }
  static void WatchedKeyboard(pc::Registers& r) {
    bool reading = r.ah == 0x00 || r.ah == 0x01;
    if (reading && pc::KeysQueued() == 0) {
      if (whenEmpty) {
        auto step = std::move(whenEmpty);
        whenEmpty = nullptr;
        step();
      } else if (pc::VideoRowText(0).find("Enter path") != std::string::npos) {
        ranDry = true;  // the dialog wanted more than the test gave: end it
        pc::PushKey(0x1B, 0x01, 0);
      }
    }
    keyboardBios(r);
  }
  // The keys as the buffer takes them, 15 at a time; then next.
  static void Keys(const std::string& text, std::function<void()> next = nullptr) {
    size_t n = text.size() < 15 ? text.size() : 15;
    for (size_t i = 0; i < n; ++i) ASSERT_TRUE(pc::PushKey(uint8_t(text[i]), 0, 0));
    if (n < text.size()) {
      std::string rest = text.substr(n);
      whenEmpty = [rest, next] { Keys(rest, next); };
    } else if (next) {
      whenEmpty = next;
    }
  }
  int Prompt() {
    return RunInProgram([] { TypeFilePrompt(); }, false);
  }
  static std::string Row(int row) { return pc::VideoRowText(row - 1); }
  static std::string Lines(int n) {
    std::string s;
    for (int i = 1; i <= n; ++i) s += "line " + std::to_string(i) + "\r\n";
    return s;
  }

  // A look at the dialog as it waits, then the key that ends it.
  static std::function<void()> LookThen(uint8_t ascii) {
    return [ascii] {
      shownRow1 = pc::VideoRowText(0);
      shownRow2 = pc::VideoRowText(1);
      shownAttrs.clear();
      for (int c = 0; c < 80; ++c) shownAttrs += char(pc::VideoAttr(1, c));
      shownCursor = pc::GetVideoCursor();
      pc::PushKey(ascii, ascii == 0x1B ? 0x01 : 0x1C, 0);
    };
  }

  // The dialog finds the buffer empty this many more times before the test gives up.
  // Each look is a pass of the machine, which notes line changes now and then.
  static void Idle(int passes) {
    if (passes > 0) whenEmpty = [passes] { Idle(passes - 1); };
  }

  inline static pc::Routine keyboardBios = nullptr;
  inline static std::function<void()> whenEmpty;
  inline static bool ranDry = false;
  inline static std::string shownRow1, shownRow2, shownAttrs;
  inline static pc::VideoCursor shownCursor;
  std::string pageRow1, pageRow2;
};

TEST_F(TypeFilePromptTest, DrawsTheDialogOnTheBar) {
  whenEmpty = LookThen(0x1B);
  EXPECT_EQ(Prompt(), 0);
  std::string title = " " + std::string(13, '\xC4') +
                      "[ Enter path + filename to display or Esc to quit ]" +
                      std::string(14, '\xC4') + " ";
  EXPECT_EQ(shownRow1, title);
  EXPECT_EQ(shownRow2, " [" + kDots + "] ");
  EXPECT_EQ(shownCursor.row, 1);
  EXPECT_EQ(shownCursor.col, 2);
  EXPECT_FALSE(ranDry);
}

TEST_F(TypeFilePromptTest, EscShowsNothingAndBringsThePageBack) {
  WriteHostFile("NOTES.TXT", "notes\r\n");
  Keys("NOTES.TXT", LookThen(0x1B));
  EXPECT_EQ(Prompt(), 0);
  EXPECT_EQ(shownRow2, " [NOTES.TXT" + kDots.substr(9) + "] ");
  EXPECT_EQ(Row(1), pageRow1);
  EXPECT_EQ(Row(2), pageRow2);
  EXPECT_EQ(Sent(), "");
}

TEST_F(TypeFilePromptTest, TypedPathIsShownWithMorePrompts) {
  WriteHostFile("LONG.TXT", Lines(30));
  Keys("LONG.TXT\r");
  Type(" ");  // the caller goes on at the prompt
  EXPECT_EQ(Prompt(), 0);
  std::string sent = Sent();
  EXPECT_EQ(sent.substr(0, 2), "\r\n");
  EXPECT_NE(sent.find("line 23\r\n\x1b[sMore [Y/n] >\x1b[uline 24"), std::string::npos) << sent;
  EXPECT_NE(sent.find("line 30\r\n"), std::string::npos);
  EXPECT_EQ(Row(1), pageRow1);
  EXPECT_FALSE(ranDry);
}

TEST_F(TypeFilePromptTest, SeventySixCharactersTakeNoMore) {
  Keys(std::string(80, 'a'), LookThen(0x1B));
  EXPECT_EQ(Prompt(), 0);
  EXPECT_EQ(shownRow2, " [" + std::string(76, 'a') + "] ");
  EXPECT_EQ(shownCursor.col, 78);
}

TEST_F(TypeFilePromptTest, BackspacePutsTheDotBack) {
  Keys("ab\b", LookThen(0x1B));
  EXPECT_EQ(Prompt(), 0);
  EXPECT_EQ(shownRow2.substr(0, 6), " [a\xFA\xFA\xFA");
  EXPECT_EQ(shownCursor.col, 3);
  EXPECT_EQ(uint8_t(shownAttrs[3]), 0x74);  // the dot in the highlight colour
}

TEST_F(TypeFilePromptTest, ExtendedKeysGiveOnlyAPrintableSecondByte) {
  ASSERT_TRUE(pc::PushKey(0, kScanF1, 0));             // 3Bh is ";"
  ASSERT_TRUE(pc::PushKey(0, kScanT, pc::kShiftAlt));  // 14h is not printable
  whenEmpty = LookThen(0x1B);
  EXPECT_EQ(Prompt(), 0);
  EXPECT_EQ(shownRow2.substr(0, 5), " [;\xFA\xFA");
}

TEST_F(TypeFilePromptTest, NameThatExistsOnlyWithAnExtensionAddedShowsNothing) {
  WriteHostFile("BULLETIN.ANS", "ansi\r\n");
  session.ansiEnabled = true;
  Keys("BULLETIN\r");
  EXPECT_EQ(Prompt(), 0);
  EXPECT_EQ(Sent(), "");
}

TEST_F(TypeFilePromptTest, ThePageComesBackEvenAfterF10) {
  ShowStatusPage(10);
  Keys("\x1b");
  EXPECT_EQ(Prompt(), 0);
  EXPECT_TRUE(statusBar.barShown);
  EXPECT_EQ(Row(1), pageRow1);
}

TEST_F(TypeFilePromptTest, TheCallersBytesAreNotRead) {
  Type("x\r");
  Keys("\x1b");
  EXPECT_EQ(Prompt(), 0);
  EXPECT_EQ(BytesWaiting(), 2u);
}

// The BBS's signal and the caller's hang-up close the dialog while the sysop types: the
// page comes back, nothing is shown, and the key wait is left to end the call.
TEST_F(TypeFilePromptTest, TheCallsEndClosesTheDialog) {
  for (bool signal : {true, false}) {
    SCOPED_TRACE(signal ? "the BBS's signal" : "carrier lost");
    WriteHostFile("NOTES.TXT", "notes\r\n");
    session.carrierCheck = !signal;
    Keys("NOTES.TXT", [this, signal] {
      if (signal)
        session.hangupSignalled = true;
      else
        CallerLine().SetDcd(false);
      Idle(100000);  // the chip notes the change within a few passes
    });
    EXPECT_EQ(Prompt(), 0);
    EXPECT_FALSE(ranDry) << "the dialog waited for a key";
    EXPECT_EQ(Row(1), pageRow1);
    EXPECT_EQ(Row(2), pageRow2);
    EXPECT_EQ(Sent(), "");
    whenEmpty = nullptr;
    session.hangupSignalled = false;
    session.carrierCheck = false;
    CallerLine().SetDcd(true);
  }
}

}  // namespace
}  // namespace velkan
