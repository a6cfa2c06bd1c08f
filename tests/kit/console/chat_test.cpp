#include "kit/console/chat.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "comm/uart_driver.h"
#include "kit/bbsfiles/bbs_files.h"
#include "kit/console/ansi_console.h"
#include "kit/console/status_bar.h"
#include "kit/console/sysop_keys.h"
#include "kit/session/key_input.h"
#include "pc/keyboard.h"
#include "tests/kit/session/session_fixture.h"

namespace velkan {
namespace {

[[maybe_unused]] constexpr uint8_t kScanF2 = 0x3C, kScanQ = 0x10, kScanJ = 0x24, kScanL = 0x26,
                                   kScanC = 0x2E;
const std::string kSysop = "\x1b[0;1;33m";
const std::string kCaller = "\x1b[0;1;36m";

// The sysop's actions that reach the caller: the chat, the throw-out, the lock-out and
// the jump to DOS, with a caller on the line.
class CallerActionTest : public SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    ConnectCaller();
    session.callStartTime = {9, 5, 0, 0};
    session.timeLimitMinutes = 60;
    SetFieldText(bbsConfig.sysopChatColour, kSysop.c_str());
    SetFieldText(bbsConfig.callerChatColour, kCaller.c_str());
    SetFieldText(bbsConfig.boardName, "The Board");
    SetFieldText(bbsConfig.displayFileDir, FolderDirectory());
  }
  // The records as start-up loads them, so the exit writes them back.
  void LoadRecords() {
    // The files are written from the records and then loaded again, so that the loaded flags are
    // set by the loading code itself. The directory has to be known before either load.
    session.bbsDirectory = FolderDirectory();
    dropFile.securityLevel = 100;
    dropFile.timeLeftMinutes = 60;
    WriteHostFile("PCEDOOR.DA0", Bytes(dropFile));
    WriteHostFile("EXPRESS.CF0", Bytes(bbsConfig));
    LoadDropFile();
    LoadBbsConfig();
    ASSERT_TRUE(session.dropFileLoaded && session.configLoaded);
  }
  uint16_t LevelOnDisk() {
    std::string d = ReadHostFile("PCEDOOR.DA0");
    // The securityLevel word at offset 1143, low byte first: 100 is 64 00 in hex. The casts to
    // uint8_t keep a byte above 0x7F from being sign-extended and spoiling the upper half.
    return uint16_t(uint8_t(d[1143]) | (uint8_t(d[1144]) << 8));
  }
  // Every change of DTR the kit asks for, as the line sees it.
  void WatchDtr() {
    // Static members outlive a test, so the list is emptied first.
    dtr.clear();
    line = &CallerLine();
    portDriver.SetModemLines = [](ComPort port, bool d, bool r) {
      UartSetModemLines(port, d, r);
      // Noted after the driver's own call, so the list holds the level that the line really shows.
      dtr.push_back(line->Dtr());
    };
  }
  static void Press(uint8_t scan, uint8_t shift, uint8_t ascii = 0) {
    ASSERT_TRUE(pc::PushKey(ascii, scan, shift));
  }
  // Static because the wrapper in WatchDtr captures nothing and can reach only static data.
  inline static std::vector<bool> dtr;
  inline static pc::ScriptedLine* line = nullptr;
};

// A plain key comes back as the colour followed by the key. Backspace is preceded by a step left
// and a blank that wipes the letter, Enter by a line end, and both are then echoed like the
// others. The ESC that ends the chat is echoed too, before CHATEND.ASC.
TEST_F(CallerActionTest, ChatEchoesTheCallersKeysInTheCallersColour) {
  WriteHostFile("CHATSTART.ASC", "start\r\n");
  WriteHostFile("CHATEND.ASC", "end\r\n");
  Type("Hi\b\r\x1b");
  // Static so that the lambda can set it without a capture.
  static uint8_t last;
  EXPECT_EQ(RunInProgram([] { last = RunChat(); }, false), 0);
  EXPECT_EQ(last, 0x1B);
  EXPECT_EQ(Sent(), "start\r\n" + kCaller + "H" + kCaller + "i" + "\x1b[1D " + kCaller + "\b" +
                        "\r\n" + kCaller + "\r" + kCaller + "\x1b" + "end\r\n");
  // The echoed ESC left nothing half-read in the local interpreter.
  EXPECT_EQ(ansiConsole.state, ansiText);
  EXPECT_TRUE(ScreenHas("end"));
}

TEST_F(CallerActionTest, SysopKeysHaveTheirColourAndHotKeysWorkInsideTheChat) {
  // F2 switches the status bar to page 2 and sends nothing to the caller, so the text sent starts
  // with the a.
  Press(kScanF2, 0);
  Press(0x1E, 0, 'a');
  Type("b\x1b");
  EXPECT_EQ(RunInProgram([] { RunChat(); }, false), 0);
  EXPECT_EQ(Sent(), kSysop + "a" + kCaller + "b" + kCaller + "\x1b");
  EXPECT_EQ(statusBar.currentPage, 2);
}

// "\x94", "\x90" and "\xA4" share their codes with Alt+T, Alt+Q and Alt+J; typed in the
// chat they are letters, and the chat goes on to the caller's ESC.
TEST_F(CallerActionTest, LettersTheSysopTypesInTheChatAreLetters) {
  for (uint8_t c : {0x94, 0x90, 0xA4}) {
    ForgetSent();
    // A scan code of 0 marks a character without a key of its own, which is what sets these
    // letters apart from the Alt keys.
    Press(0, 0, c);
    Type("\x1b");
    EXPECT_EQ(RunInProgram([] { RunChat(); }, false), 0);
    EXPECT_EQ(Sent(), kSysop + char(c) + kCaller + "\x1b") << int(c);
    EXPECT_TRUE(ScreenHas(std::string(1, char(c)))) << int(c);
  }
}

// Typed or pasted at once: every letter arrives, not only the first of the burst.
TEST_F(CallerActionTest, LettersTheSysopTypesAtOnceAllArrive) {
  for (uint8_t c : {0x94, 0x90, 0xA4}) Press(0, 0, c);
  Press(0x01, 0, 0x1B);
  EXPECT_EQ(RunInProgram([] { RunChat(); }, false), 0);
  EXPECT_EQ(Sent(), kSysop + "\x94" + kSysop + "\x90" + kSysop + "\xA4" + kSysop + "\x1b");
}

// The key wait started by DoorReadKey has to outlast the chat: the sysop's ESC ends only the chat,
// and the x is still there to be returned as the key.
TEST_F(CallerActionTest, AltCRunsTheChatInsideTheKeyWaitAndTheSysopsEscEndsIt) {
  Press(kScanC, pc::kShiftAlt);
  Press(0x01, 0, 0x1B);
  Type("x");
  static uint8_t key;
  EXPECT_EQ(RunInProgram([] { key = DoorReadKey(); }, false), 0);
  EXPECT_EQ(key, 'x');
  EXPECT_EQ(Sent(), kSysop + "\x1b");
  EXPECT_EQ(ansiConsole.state, ansiText);
}

TEST_F(CallerActionTest, TheKeyWaitsLimitsStillApplyInsideTheChat) {
  WriteHostFile("TIMEOUT.ASC", "Gone idle\r\n");
  pc::StartClockAt(pc::ClockNow(), 2000);  // three idle minutes pass quickly
  EXPECT_EQ(RunInProgram([] { RunChat(); }, false), 0);
  std::string sent = Sent();
  EXPECT_NE(sent.find("Warning: Inactivity timeout in 60 sec."), std::string::npos) << sent;
  EXPECT_NE(sent.find("Gone idle"), std::string::npos) << sent;
}

TEST_F(CallerActionTest, ThrowOutShowsItsTextsCountsDownAndEndsWithOne) {
  LoadRecords();
  WatchDtr();
  session.ansiEnabled = false;
  pc::StartClockAt(pc::ClockNow(), 1);
  int64_t start = pc::ClockMicros();
  Press(kScanQ, pc::kShiftAlt);
  EXPECT_EQ(RunInProgram([] { DoorReadKey(); }), 1);
  EXPECT_GE(pc::ClockMicros() - start, int64_t(5) * 200 * 1000);
  // A caller without ANSI: the clear sends nothing.
  EXPECT_EQ(Sent(),
            "\a\r\nThe Sysop is throwing you out of the door!\r\n"
            "Standby as control returns to The Board\r\n5 4 3 2 1 Poff!");
  EXPECT_TRUE(dtr.empty()) << "the throw-out must not hang up";
  EXPECT_EQ(LevelOnDisk(), 100);
  EXPECT_TRUE(PortClosed());
}

// Differs from the throw-out in three ways: the program ends with 0, DTR is dropped, and the level
// on disk goes from 100 to 0.
TEST_F(CallerActionTest, LockOutShowsLockoutHangsUpAndWritesLevelZero) {
  LoadRecords();
  WatchDtr();
  WriteHostFile("LOCKOUT.ASC", "locked out\r\n");
  pc::StartClockAt(pc::ClockNow(), 60);  // the hang-up waits ticks
  Press(kScanL, pc::kShiftAlt);
  EXPECT_EQ(RunInProgram([] { DoorReadKey(); }), 0);
  EXPECT_EQ(Sent(), "locked out\r\n");
  ASSERT_GE(dtr.size(), 2u);
  // The first change has to be the drop, which is what hangs up.
  EXPECT_FALSE(dtr[0]);
  EXPECT_EQ(LevelOnDisk(), 0);
}

// What the port went through while the door stood aside for the shell.
struct PortStep {
  std::string step;
  uint16_t queuedForCaller;
  bool transmitterEmpty;
};
std::vector<PortStep> steps;
// The driver's own functions, kept so that the wrappers can pass each call on. They are globals
// because the wrappers capture nothing.
void (*saveNext)(ComPort, UartState&);
void (*restoreNext)(ComPort, UartState&);
void (*deactivateNext)(ComPort, bool);
void (*activateNext)(ComPort, bool);

void Note(ComPort port, const char* step) {
  // Bit 0x40 of the line status register says that both the holding and the shift register are
  // empty. An empty queue alone would not do, since the last character could still be on its way
  // out.
  bool empty = (pc::PortIn(serial_test::kCom1 + uartLsr) & 0x40) != 0;
  steps.push_back({step, Rec(port)->txCount, empty});
}

TEST_F(CallerActionTest, JumpToDosDrainsSuspendsAndResumesThePort) {
  steps.clear();
  saveNext = portDriver.SaveUartState;
  restoreNext = portDriver.RestoreUartState;
  deactivateNext = portDriver.DeactivatePort;
  activateNext = portDriver.ActivatePort;
  // Each wrapper notes the state before it passes the call on, so the queue and the transmitter
  // are seen as the door left them.
  portDriver.SaveUartState = [](ComPort p, UartState& s) {
    Note(p, "save");
    saveNext(p, s);
  };
  portDriver.DeactivatePort = [](ComPort p, bool v) {
    Note(p, v ? "deactivate+vector" : "deactivate");
    deactivateNext(p, v);
  };
  portDriver.RestoreUartState = [](ComPort p, UartState& s) {
    Note(p, "restore");
    restoreNext(p, s);
  };
  portDriver.ActivatePort = [](ComPort p, bool v) {
    Note(p, v ? "activate+vector" : "activate");
    activateNext(p, v);
  };
  // 2400 bps: the leaving text takes about 125 ms on the line.
  serial_test::ProgramLine(serial_test::kCom1, 48, 0x03);
  // Interrupt enable register and vector 0x0C, which serves IRQ 4, are kept here to show that the
  // port gets both back after the shell.
  uint8_t ierBefore = pc::PortIn(serial_test::kCom1 + uartIer);
  pc::FarPtr vectorBefore = pc::GetVector(0x0C);
  // Input waits on both sides before the jump, so the empty queues at the end prove that it was
  // thrown away.
  Type("typed during the shell");
  Press(0x1E, 0, 'a');
  static bool handled;
  EXPECT_EQ(RunInProgram(
                [] {
                  uint8_t key = keyAltJ;
                  handled = HandleSysopKey(key);
                },
                false),
            0);
  EXPECT_TRUE(handled);
  EXPECT_EQ(Sent(), "SysOp has left the building...Thnx for waiting.");
  // Checked first, because the lines below index four entries. The state has to be saved before
  // the port is shut down and restored before it is opened again.
  ASSERT_EQ(steps.size(), 4u);
  EXPECT_EQ(steps[0].step, "save");
  EXPECT_EQ(steps[1].step, "deactivate+vector");
  EXPECT_EQ(steps[2].step, "restore");
  EXPECT_EQ(steps[3].step, "activate+vector");
  // The caller had the whole leaving text before the port stood still.
  EXPECT_EQ(steps[0].queuedForCaller, 0);
  EXPECT_TRUE(steps[0].transmitterEmpty);
  EXPECT_EQ(pc::PortIn(serial_test::kCom1 + uartIer), ierBefore);
  EXPECT_EQ(pc::GetVector(0x0C), vectorBefore);
  // What either side typed meanwhile is gone.
  EXPECT_EQ(pc::KeysQueued(), 0);
  EXPECT_EQ(BytesWaiting(), 0u);
}

}  // namespace
}  // namespace velkan
