// A whole local PC for the session's tests: the BBS folder as DOS's current directory,
// video, keyboard, the console, the test clock, and for a remote call the kit's own UART
// driver on a 16550A at COM1 (3F8h, IRQ 4 through the PIC) whose far side is a
// scripted line: the caller. Code that may end the program runs inside RunInProgram,
// which returns the ErrorLevel.
#pragma once
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "comm/port_driver_table.h"
#include "comm/port_services.h"
#include "comm/uart_driver.h"
#include "host/host_clock.h"
#include "host/screen_text.h"
#include "kit/bbsfiles/bbs_files.h"
#include "kit/console/ansi_console.h"
#include "kit/console/status_bar.h"
#include "kit/session/door_session.h"
#include "kit/session/session_exit.h"
#include "pc/clock.h"
#include "pc/cpu.h"
#include "pc/keyboard.h"
#include "pc/pic.h"
#include "pc/scripted_line.h"
#include "pc/uart.h"
#include "pc/video.h"
#include "rt/crt.h"
#include "rt/exit.h"
#include "rt/heap.h"
#include "tests/kit/bbsfiles/bbs_folder.h"
#include "tests/support/serial_machine.h"

namespace velkan {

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
    pc::InstallPic();
    serial_test::StartSerialLayer();
    // Only the kit's own exit procedure runs at a program's end: the tests watch what
    // the session does with the port, not what the serial layer's clean-up would.
    rt::ExitProc = nullptr;
    statusBar = StatusBar{};
    caller.reset();
    callerHandle = pc::kNil;
    onTake = nullptr;
    flushedInput = flushedOutput = 0;
    inProgram = false;
    stuck = false;
    // A local run without a drop file, as start-up leaves it.
    session.carrierCheck = false;
    session.timeLimitEnforced = false;
  }

  void TearDown() override {
    if (PortOpen()) ClosePort(callerHandle);
    caller.reset();
    onTake = nullptr;
    BbsFolderTest::TearDown();
  }

  // A caller on the line: COM1 at 115200 8N1 with carrier and DTR up, opened by the
  // kit's UART driver with its record and rings on a heap in a block DOS hands out, and
  // the session running remote over it. The UART paces its bytes by host time, so they
  // move while the machine's clock stands still.
  void ConnectCaller() {
    pc::Registers r;
    r.ah = 0x48;  // DOS allocate memory
    r.bx = uint16_t(kHeapParagraphs);
    pc::Intr(0x21, r);
    ASSERT_EQ(r.flags & pc::kFlagCarry, 0) << "no memory for the heap";
    rt::InitHeap(pc::FarPtr(r.ax, 0), kHeapParagraphs);

    caller = std::make_unique<serial_test::UartOnLine>(pc::UartModel::u16550a);
    pc::ScriptedLine& line = caller->Line();
    line.SetDcd(true);
    line.SetDsr(true);
    line.SetCts(true);
    // Speed, format and DTR/RTS up, as the BBS leaves them for the door.
    serial_test::ProgramLine(serial_test::kCom1, 1, 0x03);
    pc::PortOut(serial_test::kCom1 + uartMcr, 0x03);
    OpenPort(session.callerPort, 0, 256, 256);
    ASSERT_EQ(LastPortError, 0);
    ASSERT_FALSE(session.callerPort.IsNil());
    callerHandle = session.callerPort;
    registryPosition = Rec(callerHandle)->registryIndex;

    // The table's entries pass every call on to the driver; on the way they count the
    // flushes and run the test's onTake after a byte has been taken.
    takeNext = portDriver.GetByte;
    portDriver.GetByte = [](ComPort port, uint8_t& c) {
      takeNext(port, c);
      if (LastPortError == 0 && onTake) onTake(c);
    };
    // A wait on the port that never ends would hang the test (the clock is frozen, so
    // no time-out of the kit's ends it): past a generous bound of host time the wait
    // fails the test and the program is halted.
    deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kWaitBoundSeconds);
    readyNext = portDriver.CharReady;
    portDriver.CharReady = [](ComPort port) {
      if (PastDeadline()) {
        if (inProgram) rt::Halt(kStuckLevel);
        return false;
      }
      return readyNext(port);
    };
    transmitReadyNext = portDriver.TransmitReady;
    portDriver.TransmitReady = [](ComPort port) {
      if (PastDeadline()) {
        if (inProgram) rt::Halt(kStuckLevel);
        return true;
      }
      return transmitReadyNext(port);
    };
    flushNext = portDriver.FlushBuffers;
    portDriver.FlushBuffers = [](ComPort port, bool input, bool output) {
      if (input) ++flushedInput;
      if (output) ++flushedOutput;
      flushNext(port, input, output);
    };

    session.localMode = false;
    session.carrierCheck = true;
  }

  pc::ScriptedLine& CallerLine() { return caller->Line(); }

  // The caller types: the bytes go onto the line and the machine runs until the UART
  // has handed them all to the port's input ring.
  void Type(const std::string& keys) {
    uint16_t before = InputCount(callerHandle);
    CallerLine().QueueRx(std::vector<uint8_t>(keys.begin(), keys.end()));
    EXPECT_TRUE(serial_test::PumpUntil([&] {
      return InputCount(callerHandle) >= before + keys.size();
    })) << "the typed bytes never reached the port";
  }

  // The caller hangs up: DCD drops and the driver sees it.
  void DropCarrier() {
    CallerLine().SetDcd(false);
    EXPECT_TRUE(serial_test::PumpUntil([&] { return !CarrierDetect(callerHandle); }));
  }

  // Everything the door has sent the caller: the line's transmitted bytes once the
  // port's ring and the UART have drained.
  std::string Sent() {
    EXPECT_TRUE(serial_test::PumpUntil([&] {
      if (PortOpen() && Rec(callerHandle)->txCount != 0) return false;
      return (pc::PortIn(serial_test::kCom1 + uartLsr) & 0x40) != 0;
    })) << "the output never drained";
    const std::vector<uint8_t>& tx = CallerLine().Transmitted();
    return std::string(tx.begin(), tx.end());
  }
  // Forgets what was sent so far.
  void ForgetSent() {
    Sent();
    CallerLine().TakeTransmitted();
  }

  // Bytes the caller sent that nobody has read: in the port's ring, in the chip, or
  // still on the line.
  size_t BytesWaiting() {
    serial_test::Settle(5);
    size_t n = CallerLine().RxPending();
    if (PortOpen()) n += InputCount(callerHandle);
    if (pc::PortIn(serial_test::kCom1 + uartLsr) & 0x01) ++n;
    return n;
  }

  // The port is open while its registry position holds the handle it was opened as.
  bool PortOpen() const {
    return caller && !callerHandle.IsNil() && PortRegistry[registryPosition] == callerHandle;
  }
  bool PortClosed() const { return caller && !PortOpen(); }

  // Runs body as the program's main block; the kit's exit procedure runs after it
  // when installed. Returns the ErrorLevel.
  int RunInProgram(std::function<void()> body, bool withExitProc = true) {
    programBody = std::move(body);
    if (withExitProc) {
      session.savedExitProc = rt::ExitProc;
      rt::ExitProc = SessionExitProc;
    }
    inProgram = true;
    int level = rt::RunProgram([] { programBody(); });
    inProgram = false;
    return level;
  }

  // The local screen as CP437 text, rows joined with newlines, trailing blanks kept.
  static std::string Screen() {
    host::ScreenTextOptions o;
    o.dropBlankRowsAtEnd = false;
    o.trimRowEnds = false;
    o.glyphs = host::WriteCp437Glyph;
    return host::ScreenText(host::VideoScreen(), o);
  }
  static bool ScreenHas(const std::string& text) {
    return Screen().find(text) != std::string::npos;
  }

  inline static std::function<void()> programBody;

  static constexpr uint32_t kHeapParagraphs = 0x1000;  // 64 KiB
  std::unique_ptr<serial_test::UartOnLine> caller;
  ComPort callerHandle = pc::kNil;
  uint8_t registryPosition = 0;
  // Runs as each byte is taken from the port.
  inline static std::function<void(uint8_t)> onTake;
  inline static int flushedInput = 0, flushedOutput = 0;
  inline static void (*takeNext)(ComPort, uint8_t&) = nullptr;
  inline static void (*flushNext)(ComPort, bool, bool) = nullptr;
  inline static bool (*readyNext)(ComPort) = nullptr;
  inline static bool (*transmitReadyNext)(ComPort) = nullptr;

  // The bound on any wait on the port, and the ErrorLevel a program stuck past it ends
  // with.
  static constexpr int kWaitBoundSeconds = 20;
  static constexpr int kStuckLevel = 250;
  inline static std::chrono::steady_clock::time_point deadline;
  inline static bool inProgram = false;
  inline static bool stuck = false;
  static bool PastDeadline() {
    if (stuck) return true;
    if (std::chrono::steady_clock::now() < deadline) return false;
    ADD_FAILURE() << "a wait on the caller's port did not end within " << kWaitBoundSeconds << " s";
    stuck = true;
    return true;
  }
};

}  // namespace velkan
