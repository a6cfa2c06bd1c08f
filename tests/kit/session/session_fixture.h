// A whole local PC for the session's tests: the BBS folder as DOS's current directory,
// video, keyboard, the console, the test clock, and a scripted caller behind the port
// driver table. Code that may end the program runs inside RunInProgram, which returns
// the ErrorLevel.
#pragma once
#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <string>

#include "comm/port_driver_table.h"
#include "host/host_clock.h"
#include "kit/bbsfiles/bbs_files.h"
#include "kit/console/ansi_console.h"
#include "kit/console/status_bar.h"
#include "kit/session/door_session.h"
#include "kit/session/session_exit.h"
#include "pc/clock.h"
#include "pc/keyboard.h"
#include "pc/video.h"
#include "rt/crt.h"
#include "rt/exit.h"
#include "tests/kit/bbsfiles/bbs_folder.h"

namespace velkan {

// The far side of the caller's line, as the port driver table sees it.
struct ScriptedCaller {
  std::deque<uint8_t> toDoor;  // what the caller types
  std::string fromDoor;        // what the door sent
  bool carrier = true;
  int flushedInput = 0;
  int flushedOutput = 0;
  bool closed = false;
  std::function<void(uint8_t)> onTake;  // runs as each byte is taken
};

inline ScriptedCaller scriptedCaller;

namespace scripted {
inline bool CharReady(ComPort) { return !scriptedCaller.toDoor.empty(); }
inline void GetByte(ComPort, uint8_t& c) {
  LastPortError = 0;
  if (scriptedCaller.toDoor.empty()) {
    c = 0xFF;
    LastPortError = errNoData;
    return;
  }
  c = scriptedCaller.toDoor.front();
  scriptedCaller.toDoor.pop_front();
  if (scriptedCaller.onTake) scriptedCaller.onTake(c);
}
inline bool TransmitReady(ComPort) { return true; }
inline void PutByte(ComPort, uint8_t c) { scriptedCaller.fromDoor += char(c); }
inline uint8_t ModemStatus(ComPort) { return scriptedCaller.carrier ? 0xB0 : 0x30; }
inline uint8_t LineStatus(ComPort) { return 0x60; }
inline void FlushBuffers(ComPort, bool input, bool output) {
  if (input) {
    scriptedCaller.toDoor.clear();
    ++scriptedCaller.flushedInput;
  }
  if (output) ++scriptedCaller.flushedOutput;
}
inline void ClosePort(ComPort& port) {
  scriptedCaller.closed = true;
  port = pc::kNil;
}
inline void SetModemLines(ComPort, bool, bool) {}
}  // namespace scripted

class SessionTest : public BbsFolderTest {
 protected:
  void SetUp() override {
    BbsFolderTest::SetUp();
    pc::SetHostClock(&host::TheRealClock());
    pc::DateTime start;
    start.year = 1995;
    start.month = 1;
    start.day = 2;
    start.weekday = 1;
    start.hour = 9;
    start.minute = 5;
    start.second = 7;
    pc::StartClockAt(start, 0);
    pc::InstallVideo(pc::VideoKind::Vga);
    pc::InstallKeyboard();
    rt::InitCrt();
    InitLocalScreen();
    InitPortDriverTable();
    rt::ExitProc = nullptr;
    statusBar = StatusBar{};
    scriptedCaller = ScriptedCaller{};
    // A local run without a drop file, as start-up leaves it.
    session.carrierCheck = false;
    session.timeLimitEnforced = false;
  }

  // A caller on the line: the session runs remote over the scripted line.
  void ConnectCaller() {
    LoadNotSupportedStubs(portDriver);
    portDriver.CharReady = scripted::CharReady;
    portDriver.GetByte = scripted::GetByte;
    portDriver.TransmitReady = scripted::TransmitReady;
    portDriver.PutByte = scripted::PutByte;
    portDriver.ModemStatus = scripted::ModemStatus;
    portDriver.LineStatus = scripted::LineStatus;
    portDriver.FlushBuffers = scripted::FlushBuffers;
    portDriver.ClosePort = scripted::ClosePort;
    portDriver.SetModemLines = scripted::SetModemLines;
    // A port record somewhere out of everyone's way in conventional memory.
    session.callerPort = pc::FarPtr(0x8000, 0);
    session.localMode = false;
    session.carrierCheck = true;
  }

  void Type(const std::string& keys) {
    for (char c : keys) scriptedCaller.toDoor.push_back(uint8_t(c));
  }

  // Runs body as the program's main block; the kit's exit procedure runs after it
  // when installed. Returns the ErrorLevel.
  int RunInProgram(std::function<void()> body, bool withExitProc = true) {
    programBody = std::move(body);
    if (withExitProc) {
      session.savedExitProc = rt::ExitProc;
      rt::ExitProc = SessionExitProc;
    }
    return rt::RunProgram([] { programBody(); });
  }

  // The local screen as text, rows joined with newlines, trailing blanks kept.
  static std::string Screen() {
    std::string s;
    for (int row = 0; row < pc::VideoRows(); ++row) s += pc::VideoRowText(row) + "\n";
    return s;
  }
  static bool ScreenHas(const std::string& text) { return Screen().find(text) != std::string::npos; }

  inline static std::function<void()> programBody;
};

}  // namespace velkan
