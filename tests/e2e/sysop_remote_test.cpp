// The sysop and a caller at once: the built door with its local console in a real
// terminal (tmux) and the test caller on a TCP line, rendering what it receives with
// libvterm.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "host/caller.h"
#include "tests/support/case_names.h"
#include "tests/support/missing_tool.h"
#include "tests/support/tmux.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr char kPressAnyKey[] = "Press any key to quit to pc/x!";
constexpr size_t kLevelOffset = 1143;
// The sample board's chat colours.
const std::string kSysop = "\x1b[0;1;33m";
const std::string kCaller = "\x1b[0;1;36m";

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class SysopAndCaller : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testsupport::TmuxAvailable()) VELKAN_SKIP_WITHOUT_TOOL("tmux is not installed");
    char tmpl[] = "/tmp/tarnelix_sysop_remote_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    std::string tools = std::string(VELKAN_BINARY_DIR) + "/records";
    std::string make = std::string(VELKAN_SOURCE_DIR) + "/samples/make_sample_bbs.sh " + tools +
                       " " + dir.string() + " >/dev/null";
    ASSERT_EQ(std::system(make.c_str()), 0);
    std::string set = tools + " set " + (dir / "PCEDOOR.DA1").string() +
                      " localLogon=no comPortNumber=1 commDriverType=0 >/dev/null";
    ASSERT_EQ(std::system(set.c_str()), 0);
  }
  void TearDown() override {
    tmux.Kill();
    if (!dir.empty()) fs::remove_all(dir);
  }
  // The door in the terminal behind a listening COM1; the caller dials it and waits
  // for the report.
  void StartAndDial() {
    std::string door = std::string(VELKAN_BINARY_DIR) + "/tarnelix";
    std::string cmd = "cd " + testsupport::ShellQuote(dir.string()) +
                      " && PCEXPRESS=" + testsupport::ShellQuote(dir.string()) +
                      " VPC_COM1=tcp-listen:127.0.0.1:0 VPC_PORT_FILE=" +
                      testsupport::ShellQuote((dir / "port").string()) +
                      " VPC_SCREEN_DUMP=" + testsupport::ShellQuote((dir / "screen").string()) +
                      " " + door + " -N1";
    ASSERT_TRUE(tmux.Start(cmd));
    std::string port;
    auto deadline = Clock::now() + std::chrono::seconds(20);
    while (Clock::now() < deadline) {
      port = ReadAll(dir / "port");
      if (!port.empty() && port.back() == '\n') break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_FALSE(port.empty()) << "the door published no port";
    port.pop_back();
    std::string err;
    ASSERT_TRUE(caller.Connect("127.0.0.1:" + port, false, &err)) << err;
    ASSERT_TRUE(caller.WaitForText(kPressAnyKey, 30)) << caller.Screen().Text();
  }
  // Polls the caller until what it received holds text.
  bool Received(const std::string& text, double seconds = 10) {
    auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
    while (Clock::now() < deadline) {
      if (caller.Received().find(text) != std::string::npos) return true;
      caller.Poll(20);
    }
    return caller.Received().find(text) != std::string::npos;
  }
  int Level() {
    std::string d = ReadAll(dir / "PCEDOOR.DA1");
    return uint8_t(d[kLevelOffset]) | (uint8_t(d[kLevelOffset + 1]) << 8);
  }

  testsupport::TmuxSession tmux;
  host::Caller caller;
  fs::path dir;
};

TEST_F(SysopAndCaller, ChatEchoesEachSideInItsColour) {
  StartAndDial();
  tmux.SendKeys({"M-c"});
  ASSERT_TRUE(caller.WaitForText("broken in for a chat", 10)) << caller.Screen().Text();
  size_t from = caller.Received().size();
  ASSERT_TRUE(caller.Send("Hi\b\r"));
  ASSERT_TRUE(Received(kCaller + "\r"));
  tmux.SendKeys({"a"});
  ASSERT_TRUE(Received(kSysop + "a"));
  ASSERT_TRUE(caller.Send("\x1b"));
  ASSERT_TRUE(caller.WaitForText("left the chat", 10)) << caller.Screen().Text();
  std::string chat = caller.Received().substr(from);
  std::string expected = kCaller + "H" + kCaller + "i" + "\x1b[1D " + kCaller + "\b" + "\r\n" +
                         kCaller + "\r" + kSysop + "a" + kCaller + "\x1b";
  // CHATSTART may still have been arriving at "from": the chat starts at the first echo.
  size_t start = chat.find(kCaller + "H");
  ASSERT_NE(start, std::string::npos) << chat;
  EXPECT_EQ(chat.substr(start, expected.size()), expected);
  // On the caller's screen: "H" in light cyan, the sysop's "a" in yellow, "i" erased.
  host::VtermScreen& s = caller.Screen();
  int row = -1;
  for (int r = 0; r < host::VtermScreen::kRows; ++r)
    if (s.RowText(r).rfind("H ", 0) == 0) row = r;
  ASSERT_GE(row, 0) << s.Text();
  EXPECT_EQ(s.AttrAt(row, 0), 0x0B);
  EXPECT_EQ(s.CharAt(row + 1, 0), "a");
  EXPECT_EQ(s.AttrAt(row + 1, 0), 0x0E);
  // The chat ran inside the report's key wait, which still waits for the caller's key.
  ASSERT_TRUE(caller.Send("x"));
  EXPECT_EQ(tmux.WaitForExit(20000), 0);
}

// "ö", "É" and "ñ" are 94h, 90h and A4h in the PC's character set, the codes of Alt+T,
// Alt+Q and Alt+J: typed by the sysop in the chat they are letters on both screens and
// to the caller, and the call goes on.
TEST_F(SysopAndCaller, LettersTypedInTheChatAreLettersEverywhere) {
  StartAndDial();
  tmux.SendKeys({"M-c"});
  ASSERT_TRUE(caller.WaitForText("broken in for a chat", 10)) << caller.Screen().Text();
  for (const char* letter : {"ö", "É", "ñ"}) tmux.SendText(letter);
  ASSERT_TRUE(Received(kSysop + "\x94" + kSysop + "\x90" + kSysop + "\xA4")) << caller.Received();
  EXPECT_TRUE(caller.WaitForText("öÉñ", 10)) << caller.Screen().Text();
  EXPECT_TRUE(tmux.WaitFor("öÉñ", 10000)) << tmux.Capture();
  ASSERT_TRUE(caller.Send("\x1b"));
  ASSERT_TRUE(caller.WaitForText("left the chat", 10)) << caller.Screen().Text();
  ASSERT_TRUE(caller.Send("x"));
  EXPECT_EQ(tmux.WaitForExit(20000), 0);
  EXPECT_EQ(Level(), 100) << "the record as the caller came";
}

TEST_F(SysopAndCaller, ThrowOutCountsDownAsTheCallerReceivesIt) {
  StartAndDial();
  tmux.SendKeys({"M-q"});
  ASSERT_TRUE(Received("5 "));
  auto five = Clock::now();
  ASSERT_TRUE(Received("1 "));
  auto one = Clock::now();
  ASSERT_TRUE(Received("Poff!"));
  EXPECT_GE(std::chrono::duration<double>(one - five).count(), 0.7);
  std::string got = caller.Received();
  EXPECT_NE(got.find("\x1b[2J\x1b[H\a\r\nThe Sysop is throwing you out of the door!\r\n"
                     "Standby as control returns to The Tarnelix Demo Board\r\n5 4 3 2 1 Poff!"),
            std::string::npos)
      << got;
  EXPECT_EQ(tmux.WaitForExit(20000), 1);
  EXPECT_EQ(Level(), 100);
}

using testsupport::PrintTo;

// Terminal sequences for the function and Alt keys, DOS-style extended pairs and the
// hot keys' own codes: each is a key for the door, which ends its report with it.
struct SequenceCase {
  const char* name;
  std::string bytes;
};
class CallerSequences : public SysopAndCaller,
                        public ::testing::WithParamInterface<SequenceCase> {};

TEST_P(CallerSequences, AreTheDoorsKeysNeverTheSysops) {
  StartAndDial();
  ASSERT_TRUE(caller.Send(GetParam().bytes));
  EXPECT_EQ(tmux.WaitForExit(20000), 0);
  caller.Poll(50);
  std::string got = caller.Received();
  for (const char* never :
       {"throwing you out", "left the building", "broken in for a chat", "locked you out"})
    EXPECT_EQ(got.find(never), std::string::npos) << never;
  EXPECT_EQ(Level(), 100);
  // The bar still shows the page the door started with.
  std::string screen = ReadAll(dir / "screen");
  EXPECT_NE(screen.find("Written with the Velkan door kit"), std::string::npos) << screen;
}

INSTANTIATE_TEST_SUITE_P(
    Bytes, CallerSequences,
    ::testing::Values(SequenceCase{"F1Vt", "\x1b[11~"}, SequenceCase{"F1Xterm", "\x1bOP"},
                      SequenceCase{"ShiftUp", "\x1b[1;2A"}, SequenceCase{"ShiftPgUp", "\x1b[5;2~"},
                      SequenceCase{"AltQ", "\x1bq"}, SequenceCase{"AltL", "\x1bl"},
                      SequenceCase{"AltC",
                                   "\x1b"
                                   "c"},
                      SequenceCase{"DosExtendedAltQ", std::string("\0\x10", 2)},
                      SequenceCase{"AltLCodeAsAByte", "\xA6"},
                      SequenceCase{"AltQCodeAsAByte", "\x90"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
