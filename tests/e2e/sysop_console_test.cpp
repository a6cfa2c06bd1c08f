// The sysop at the local console: the built door on the sample BBS in a real terminal
// (tmux), keys sent as the user's terminal sends them, the screen read back from the
// pane and from the dump, the drop file read back after the end.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/case_names.h"
#include "tests/support/missing_tool.h"
#include "tests/support/tmux.h"

namespace {

namespace fs = std::filesystem;

constexpr char kPressAnyKey[] = "Press any key to quit to pc/x!";
constexpr size_t kLevelOffset = 1143, kKillOffset = 1184, kVipOffset = 1193, kTimeLeftOffset = 1317;

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string Line(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += "\xE2\x94\x80";  // CP437 C4h as the terminal shows it
  return s;
}

class SysopConsole : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testsupport::TmuxAvailable()) VELKAN_SKIP_WITHOUT_TOOL("tmux is not installed");
    char tmpl[] = "/tmp/tarnelix_sysop_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    std::string make = std::string(VELKAN_SOURCE_DIR) + "/samples/make_sample_bbs.sh " +
                       VELKAN_BINARY_DIR + "/records " + dir.string() + " >/dev/null";
    ASSERT_EQ(std::system(make.c_str()), 0);
  }
  void TearDown() override {
    tmux.Kill();
    if (!dir.empty()) fs::remove_all(dir);
  }
  void SetDrop(const std::string& assignments) {
    std::string set = std::string(VELKAN_BINARY_DIR) + "/records set " +
                      (dir / "PCEDOOR.DA1").string() + " " + assignments + " >/dev/null";
    ASSERT_EQ(std::system(set.c_str()), 0);
  }
  // The door on node 1 in the terminal, the clock at the start of a minute so that the
  // minutes left stay as the drop file gives them.
  void StartDoor(const std::string& extraEnv = "", int rows = 25) {
    std::string door = std::string(VELKAN_BINARY_DIR) + "/tarnelix";
    std::string cmd = "cd " + testsupport::ShellQuote(dir.string()) +
                      " && PCEXPRESS=" + testsupport::ShellQuote(dir.string()) +
                      " VPC_CLOCK=12:00:00 VPC_SCREEN_DUMP=" +
                      testsupport::ShellQuote((dir / "screen").string()) + " " + extraEnv + " " +
                      door + " -N1";
    ASSERT_TRUE(tmux.Start(cmd, 80, rows));
    ASSERT_TRUE(tmux.WaitFor(kPressAnyKey, 20000)) << tmux.Capture();
  }
  // The pane's rows (1-based), trailing blanks cut as tmux gives them.
  std::string Row(int n) {
    std::string all = tmux.Capture();
    size_t at = 0;
    for (int i = 1; i < n && at != std::string::npos; ++i) {
      at = all.find('\n', at);
      if (at != std::string::npos) ++at;
    }
    if (at == std::string::npos) return "";
    return all.substr(at, all.find('\n', at) - at);
  }
  // Sends a key and waits until row 1 shows text.
  bool KeyShows(const std::string& key, const std::string& row1) {
    tmux.SendKeys({key});
    for (int i = 0; i < 200; ++i) {
      if (Row(1) == row1) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
  }
  int Word(size_t offset) {
    std::string d = ReadAll(dir / "PCEDOOR.DA1");
    return uint8_t(d[offset]) | (uint8_t(d[offset + 1]) << 8);
  }
  int Byte(size_t offset) { return uint8_t(ReadAll(dir / "PCEDOOR.DA1")[offset]); }

  testsupport::TmuxSession tmux;
  fs::path dir;
};

TEST_F(SysopConsole, PagesShowTheRecordExactlyAndF10GivesTheRowsBack) {
  StartDoor();
  // Page 9 at start: the door's banner and the kit's about line.
  EXPECT_EQ(Row(1), "             Tarnelix v1.o: top transfers for PC-Express by Vlkn");
  EXPECT_EQ(Row(2), Line(2) + "[ Written with the Velkan door kit, version 2.67, for PC-Express ]" +
                        Line(2));
  struct Page {
    const char* key;
    std::string line1, line2;
  };
  const std::vector<Page> pages = {
      {"F1", " User [DEMO CALLER                   ][Kiel, Germany                 ]  Vip [ ]",
       " Comment [Demo account for the Tarnelix door           ]  Help F5-F8   Chat [ ]"},
      {"F2", " LvL [100] UL(#/Mb) [   12/    1] Posted  [   42] Calls [  128]",
       " Min [ 60] DL(#/Mb) [   57/    9] Recived [   17] Kill User [ ]"},
      {"F3", " UL Week [     204800]      UL Month [     819200]      Byte Cred [     500000]",
       " DL Week [    1048576]      UL Month [    3145728]      File Cred [         10]"},
      {"F4", " Baud rate  [14400] Top UL CPS [1650] Lastdate [03-14-95] First date [01-02-94]",
       " Lock rate [ 38400] Top DL CPS [1720] Lasttime [21:14] Birthdate  [07-21-70]"},
      {"F5", " Alt: [C]hat    Send [G]arbage    [H]ang Up    [Q]uit Door    Clean [S]creen",
       "      [T]ype File    [Z]end File  [J]ump 2 Dos [L]ockout"},
      {"F6",
       " Shift: [\xE2\x86\x91] Inc Time 1 Min    [\xE2\x86\x92] Inc Time 5 Min    To Inc Acx 5 "
       "[Page Up]",
       "        [\xE2\x86\x93] Dec Time 1 Min    [\xE2\x86\x90] Dec Time 5 Min    To Dec Acx 5 "
       "[Page Down]"},
      {"F7", " Shift: [Insert] Toggle Vip  User    [Home] Will Send Bell To Wpke User Up ;)",
       "        [Delete] Toggle Kill User    [End]  Toggle 25/43/50 Screen Lines Mode"},
      {"F8", " [F1]..[F4] Information  [F5] Help: Alt Keys  [F6] Help: Arrow/PgUp/PgDn Keys",
       " [F7] Help: Ins/Home/Del/End Keys  [F9] About Door  [F10] Removes The Bar"},
  };
  for (const Page& p : pages) {
    EXPECT_TRUE(KeyShows(p.key, p.line1)) << p.key << "\n" << tmux.Capture();
    EXPECT_EQ(Row(2), p.line2) << p.key;
  }
  // F10: the bar goes and the door's output may use rows 1 and 2 again: a cleared
  // screen starts at row 1, so CHATSTART's box (after its empty first line) is on row 2.
  EXPECT_TRUE(KeyShows("F10", "")) << tmux.Capture();
  EXPECT_EQ(Row(2), "");
  tmux.SendKeys({"M-s"});
  tmux.SendKeys({"M-c"});
  ASSERT_TRUE(tmux.WaitFor("broken in for a chat")) << tmux.Capture();
  EXPECT_EQ(Row(2).substr(0, 5), "  \xE2\x94\x8C");
  tmux.SendKeys({"Escape"});
  ASSERT_TRUE(tmux.WaitFor("left the chat")) << tmux.Capture();
  tmux.SendKeys({"q"});
  EXPECT_EQ(tmux.WaitForExit(), 0);
}

// The dump holds the last screen cell by cell: page 4's rows, their colours included.
TEST_F(SysopConsole, DumpHoldsThePageByteForByte) {
  StartDoor();
  ASSERT_TRUE(KeyShows(
      "F4", " Baud rate  [14400] Top UL CPS [1650] Lastdate [03-14-95] First date [01-02-94]"));
  tmux.SendKeys({"q"});
  ASSERT_EQ(tmux.WaitForExit(20000), 0);
  std::string dump = ReadAll(dir / "screen");
  size_t cut = dump.find("\n--\n");
  ASSERT_NE(cut, std::string::npos);
  std::string text = dump.substr(0, cut + 1), hex = dump.substr(cut + 4);
  std::string line1 =
      " Baud rate  [14400] Top UL CPS [1650] Lastdate [03-14-95] First date [01-02-94]";
  std::string line2 =
      " Lock rate [ 38400] Top DL CPS [1720] Lasttime [21:14] Birthdate  [07-21-70]";
  EXPECT_EQ(text.substr(0, 81), line1 + std::string(80 - line1.size(), ' ') + "\n");
  EXPECT_EQ(text.substr(81, 81), line2 + std::string(80 - line2.size(), ' ') + "\n");
  // Black on grey for the labels, red on grey for the values between "[" and "]".
  std::string attrs1 = hex.substr(0, 160);
  for (size_t c = 0; c < line1.size(); ++c) {
    bool inside =
        line1.rfind('[', c) != std::string::npos && c > line1.rfind('[', c) &&
        (line1.rfind(']', c) == std::string::npos || line1.rfind(']', c) < line1.rfind('[', c));
    EXPECT_EQ(attrs1.substr(c * 2, 2), inside ? "74" : "70") << "column " << c + 1;
  }
  EXPECT_EQ(attrs1.substr(158, 2), "70");
}
using testsupport::PrintTo;

struct WriteBackCase {
  const char* name;
  std::string drop;               // records tool assignments before the run
  std::vector<std::string> keys;  // tmux key names, then the door ends with "q"
  size_t offset;
  bool word;
  int expected;
};

class SysopWriteBack : public SysopConsole, public ::testing::WithParamInterface<WriteBackCase> {};

TEST_P(SysopWriteBack, ChangesWhatIsWrittenBack) {
  const WriteBackCase& c = GetParam();
  if (!c.drop.empty()) SetDrop(c.drop);
  StartDoor();
  for (const std::string& k : c.keys) tmux.SendKeys({k});
  tmux.SendKeys({"q"});
  EXPECT_EQ(tmux.WaitForExit(20000), 0) << tmux.Capture();
  EXPECT_EQ(c.word ? Word(c.offset) : Byte(c.offset), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Keys, SysopWriteBack,
    ::testing::Values(
        WriteBackCase{"ShiftPgUpTwice", "", {"S-PPage", "S-PPage"}, kLevelOffset, true, 110},
        WriteBackCase{"ShiftPgUpCapsAt255",
                      "securityLevel=253",
                      {"S-PPage", "S-PPage"},
                      kLevelOffset,
                      true,
                      255},
        WriteBackCase{"ShiftPgDn", "", {"S-NPage"}, kLevelOffset, true, 95},
        WriteBackCase{"ShiftInsert", "", {"S-IC"}, kVipOffset, false, 1},
        WriteBackCase{"ShiftDelete", "", {"S-DC"}, kKillOffset, false, 1},
        WriteBackCase{"ShiftRightThenLeftThenDown",
                      "",
                      {"S-Right", "S-Left", "S-Down"},
                      kTimeLeftOffset,
                      true,
                      59}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SysopConsole, ShiftUpThenAltHWritesBackAMinuteMore) {
  StartDoor();
  tmux.SendKeys({"S-Up"});
  tmux.SendKeys({"M-h"});
  EXPECT_EQ(tmux.WaitForExit(20000), 0) << tmux.Capture();
  EXPECT_EQ(Word(kTimeLeftOffset), 61);
}

struct DoorKeyCase {
  const char* name;
  const char* key;
};
class KeysOfTheDoor : public SysopConsole, public ::testing::WithParamInterface<DoorKeyCase> {};

// Without Shift, and Alt+Z, a key is the door's: it ends the report's key wait.
TEST_P(KeysOfTheDoor, EndTheReportsKeyWait) {
  StartDoor();
  tmux.SendKeys({GetParam().key});
  EXPECT_EQ(tmux.WaitForExit(20000), 0) << tmux.Capture();
  EXPECT_EQ(Word(kLevelOffset), 100);
  EXPECT_EQ(Word(kTimeLeftOffset), 60);
}

INSTANTIATE_TEST_SUITE_P(Keys, KeysOfTheDoor,
                         ::testing::Values(DoorKeyCase{"PgUp", "PPage"}, DoorKeyCase{"Up", "Up"},
                                           DoorKeyCase{"AltZ", "M-z"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SysopConsole, AltQThrowsTheCallerOutWithErrorLevelOne) {
  StartDoor();
  tmux.SendKeys({"M-q"});
  EXPECT_TRUE(tmux.WaitFor("The Sysop is throwing you out of the door!")) << tmux.Capture();
  EXPECT_TRUE(tmux.WaitFor("Standby as control returns to The Tarnelix Demo Board"));
  EXPECT_EQ(tmux.WaitForExit(20000), 1);
  EXPECT_NE(tmux.Capture().find("5 4 3 2 1 Poff!"), std::string::npos) << tmux.Capture();
}

TEST_F(SysopConsole, AltLLocksTheCallerOutWithLevelZero) {
  StartDoor();
  tmux.SendKeys({"M-l"});
  EXPECT_EQ(tmux.WaitForExit(20000), 0) << tmux.Capture();
  EXPECT_EQ(Word(kLevelOffset), 0);
  EXPECT_NE(ReadAll(dir / "screen").find("locked you out"), std::string::npos)
      << ReadAll(dir / "screen");
}

TEST_F(SysopConsole, AltTShowsATypedFileWithMorePrompts) {
  std::string lines;
  for (int i = 1; i <= 40; ++i) lines += "notes line " + std::to_string(i) + "\r\n";
  std::ofstream(dir / "NOTES.TXT", std::ios::binary) << lines;
  StartDoor();
  tmux.SendKeys({"F2"});
  ASSERT_TRUE(tmux.WaitFor(" LvL [100]"));
  tmux.SendKeys({"M-t"});
  ASSERT_TRUE(tmux.WaitFor("Enter path + filename to display or Esc to quit")) << tmux.Capture();
  tmux.SendText("NOTES.TXT");
  tmux.SendKeys({"Enter"});
  ASSERT_TRUE(tmux.WaitFor("More [Y/n] >")) << tmux.Capture();
  EXPECT_EQ(Row(1), " LvL [100] UL(#/Mb) [   12/    1] Posted  [   42] Calls [  128]");
  EXPECT_NE(tmux.Capture().find("notes line 23"), std::string::npos);
  tmux.SendKeys({"n"});
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  tmux.SendKeys({"q"});
  EXPECT_EQ(tmux.WaitForExit(20000), 0) << tmux.Capture();
}

TEST_F(SysopConsole, AltTEscShowsNothingAndThePageComesBack) {
  StartDoor();
  tmux.SendKeys({"F5"});
  ASSERT_TRUE(tmux.WaitFor(" Alt: [C]hat"));
  tmux.SendKeys({"M-t"});
  ASSERT_TRUE(tmux.WaitFor("Enter path + filename")) << tmux.Capture();
  tmux.SendText("NOTES.TXT");
  tmux.SendKeys({"Escape"});
  // Nothing but the page again: the dialog ended and page 5 is drawn back.
  EXPECT_TRUE(tmux.WaitFor(" Alt: [C]hat    Send [G]arbage")) << tmux.Capture();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(Row(1), " Alt: [C]hat    Send [G]arbage    [H]ang Up    [Q]uit Door    Clean [S]creen");
  EXPECT_EQ(tmux.Capture().find("NOTES.TXT"), std::string::npos) << tmux.Capture();
  tmux.SendKeys({"q"});
  EXPECT_EQ(tmux.WaitForExit(20000), 0);
}

TEST_F(SysopConsole, AltJTellsTheCallerAndComesBack) {
  // A shell that ends at once: the sysop's shell itself is tried elsewhere.
  StartDoor("SHELL=/bin/true");
  tmux.SendKeys({"M-j"});
  EXPECT_TRUE(tmux.WaitFor("SysOp has left the building...Thnx for waiting.")) << tmux.Capture();
  tmux.SendKeys({"q"});
  EXPECT_EQ(tmux.WaitForExit(20000), 0);
}

TEST_F(SysopConsole, ShiftEndOnVgaShowsFiftyRowsWithTheBarAndTwentyFiveAtExit) {
  StartDoor("", 50);
  tmux.SendKeys({"S-End"});
  // The mode switch clears the screen; the bar comes back at the top.
  ASSERT_TRUE(tmux.WaitFor("Written with the Velkan door kit")) << tmux.Capture();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(Row(3), "");
  tmux.SendKeys({"F1"});
  EXPECT_TRUE(KeyShows(
      "F1", " User [DEMO CALLER                   ][Kiel, Germany                 ]  Vip [ ]"));
  tmux.SendKeys({"q"});
  EXPECT_EQ(tmux.WaitForExit(20000), 0);
  // The door left the screen in 25 lines for the BBS.
  std::string dump = ReadAll(dir / "screen");
  size_t cut = dump.find("\n--\n");
  ASSERT_NE(cut, std::string::npos);
  int rows = 0;
  for (size_t i = 0; i < cut + 1; ++i) rows += dump[i] == '\n';
  EXPECT_EQ(rows, 25);
}

}  // namespace
