// The door's line input: what the caller types and edits, what comes back, what the
// caller's screen shows (rendered as a terminal would), limits, sets and masks.
#include "kit/input/line_input.h"

#include <gtest/gtest.h>

#include "host/vterm_screen.h"
#include "kit/output/plain_output.h"
#include "kit/session/door_hooks.h"
#include "pc/keyboard.h"
#include "tests/kit/session/session_fixture.h"
#include "tests/support/case_names.h"

namespace velkan {
namespace {

std::string Trimmed(std::string row) {
  while (!row.empty() && row.back() == ' ') row.pop_back();
  return row;
}

class LineInputTest : public SessionTest {
 protected:
  std::string ReadLine(const LineInput& input) {
    rt::CountedString text;
    EXPECT_EQ(RunInProgram([&] { text = DoorReadLine(input); }, false), 0);
    return text.Std();
  }
};

struct EditCase {
  const char* name;
  const char* typed;  // ends with CR
  const char* result;
};
void PrintTo(const EditCase& c, std::ostream* os) {
  *os << c.name;
}

class LineEditTest : public LineInputTest, public ::testing::WithParamInterface<EditCase> {};

// The text returned, and the caller's screen showing exactly that text on its row.
TEST_P(LineEditTest, GivesTheEditedTextAndShowsIt) {
  ConnectCaller();
  Type(GetParam().typed);
  LineInput input;
  input.maxLength = 20;
  EXPECT_EQ(ReadLine(input), GetParam().result);
  host::VtermScreen screen;
  screen.Feed(Sent());
  EXPECT_EQ(Trimmed(screen.RowText(0)), GetParam().result);
  EXPECT_EQ(screen.CursorRow(), 1);
  EXPECT_EQ(BytesWaiting(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Edits, LineEditTest,
    ::testing::Values(EditCase{"Plain", "hello\r", "hello"},
                      EditCase{"Backspace", "helo\bp\r", "help"},
                      EditCase{"Rubout", "help\x7f\x7fop\r", "heop"},
                      EditCase{"LeftThenInsert", "hllo\x1b[D\x1b[D\x1b[De\r", "hello"},
                      EditCase{"RightAfterLeft", "ab\x1b[D\x1b[Cc\r", "abc"},
                      EditCase{"HomeThenType", "orld\x1b[Hw\r", "world"},
                      EditCase{"HomeEnd", "ab\x1b[H\x1b[Fc\r", "abc"},
                      EditCase{"DeleteAtCursor", "abcd\x1b[H\x1b[3~\r", "bcd"},
                      EditCase{"DeleteInMiddle", "abcd\x1b[D\x1b[D\x1b[3~\r", "abd"},
                      EditCase{"DeleteAtEndDoesNothing", "abc\x1b[3~\r", "abc"},
                      EditCase{"BackspaceAtStartDoesNothing", "ab\x1b[H\b\r", "ab"},
                      EditCase{"CtrlU", "secret\x15ok\r", "ok"},
                      EditCase{"CtrlUInMiddle", "abcdef\x1b[D\x1b[D\x15x\r", "x"},
                      EditCase{"NoKeyLeaks", "a\x1b[5~\x1b[24~\x1bOPb\r", "ab"},
                      EditCase{"LengthLimit", "abcdefghijklmnopqrstuvwxyz\r",
                               "abcdefghijklmnopqrst"},
                      EditCase{"ControlsIgnored", "a\x01\x02\tb\r", "ab"},
                      EditCase{"CodesAreText", "|04@X1F@USER@\r", "|04@X1F@USER@"}),
    testsupport::PrintedName{});

TEST_F(LineInputTest, AllowedSetTakesOnlyItsCharacters) {
  ConnectCaller();
  Type("1a2-3\r");
  LineInput input;
  for (char c = '0'; c <= '9'; ++c) IncludeChar(input.allowed, uint8_t(c));
  EXPECT_EQ(ReadLine(input), "123");
}

TEST_F(LineInputTest, MaskIsShownInsteadOfTheText) {
  ConnectCaller();
  Type("pw\bass\r");
  LineInput input;
  input.mask = '*';
  EXPECT_EQ(ReadLine(input), "pass");
  std::string sent = Sent();
  EXPECT_EQ(sent.find_first_of("pas"), std::string::npos) << sent;
  host::VtermScreen screen;
  screen.Feed(sent);
  EXPECT_EQ(Trimmed(screen.RowText(0)), "****");
}

// A caller's CP437 letters share their codes with extended keys (90h is Alt+Q, D3h Del):
// typed, they are text; from the local keyboard's extended keys, they edit.
TEST_F(LineInputTest, HighCharactersAreTextAndExtendedKeysEdit) {
  ConnectCaller();
  Type("\x90t\xd3\r");
  EXPECT_EQ(ReadLine(LineInput{}), "\x90t\xd3");
  pc::PushKey('a', 0x1E);
  pc::PushKey('b', 0x30);
  pc::PushKey(0, 0x4B);  // Left
  pc::PushKey(0, 0x53);  // Del
  pc::PushKey('\r', 0x1C);
  EXPECT_EQ(ReadLine(LineInput{}), "a");
}

TEST_F(LineInputTest, InitialTextCanBeEdited) {
  ConnectCaller();
  Type("\by\r");
  LineInput input;
  input.initial = "Nam";
  EXPECT_EQ(ReadLine(input), "Nay");
}

// A burst typed ahead at the local keyboard comes back whole: nothing between the keys
// throws the rest away.
TEST_F(LineInputTest, LocalBurstIsKeptWhole) {
  ConnectCaller();  // bounds the wait should keys go missing
  for (char c : std::string("burst")) pc::PushKey(uint8_t(c), 0x10);
  pc::PushKey('\r', 0x1C);
  LineInput input;
  EXPECT_EQ(ReadLine(input), "burst");
}

TEST_F(LineInputTest, LineAfterLineFromOneBurst) {
  ConnectCaller();
  Type("one\r\ntwo\r\n");
  std::string a, b;
  EXPECT_EQ(RunInProgram(
                [&] {
                  a = DoorReadLine(10).Std();
                  b = DoorReadLine(10).Std();
                },
                false),
            0);
  EXPECT_EQ(a, "one");
  EXPECT_EQ(b, "two");
}

// The sysop's Alt+G writes over the caller's screen in the middle of a line: the door's
// redraw hook puts its prompt back, and the line shows what was typed so far after it.
TEST_F(LineInputTest, TextComesBackAfterTheDoorsRedraw) {
  ConnectCaller();
  SetRedrawHook([] { DoorWriteRaw("\x1b[2J\x1b[HName: "); });
  Type("ab\x1b[DX\r");
  onTake = [](uint8_t c) {
    if (c == 'D') pc::PushKey(0, 0x22);  // Alt+G once the Left is read
  };
  rt::CountedString text;
  int level = RunInProgram([&] { text = DoorReadLine(20); }, false);
  SetRedrawHook(nullptr);
  EXPECT_EQ(level, 0);
  EXPECT_EQ(text.Std(), "aXb");
  host::VtermScreen screen;
  screen.Feed(Sent());
  EXPECT_EQ(Trimmed(screen.RowText(0)), "Name: aXb");
}

TEST_F(LineInputTest, LostCarrierInTheMiddleEndsWithNinetyNine) {
  ConnectCaller();
  Type("half");
  onTake = [this](uint8_t c) {
    if (c == 'f') CallerLine().SetDcd(false);
  };
  EXPECT_EQ(RunInProgram([] { DoorReadLine(20); }, false), 99);
}

}  // namespace
}  // namespace velkan
