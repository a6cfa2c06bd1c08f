// A door that answers its own calls: a TCP caller rings the virtual modem, the door
// answers with the Hayes services, and the session then runs as any remote call.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "comm/hayes.h"
#include "comm/modem_state.h"
#include "host/lines/open_line.h"
#include "kit/output/output_pipeline.h"
#include "kit/session/key_input.h"
#include "session_fixture.h"
#include "tests/support/loopback.h"

namespace velkan {
namespace {

int ConnectTo(int port) {
  return testsupport::DialLoopback(port);
}

class ModemSessionTest : public SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    // The Hayes waits are counted in ticks: the clock has to run.
    pc::DateTime start;
    start.year = 1995;
    start.month = 1;
    start.day = 2;
    start.hour = 9;
    pc::StartClockAt(start, 10.0);
  }
  void TearDown() override {
    if (PortRegistry[position] == session.callerPort && !session.callerPort.IsNil())
      ClosePort(session.callerPort);
    FreeModemState(session.modemState);
    pc::DestroyUart(uart);
    if (line) host::CloseLine(line);
    if (caller >= 0) close(caller);
    SessionTest::TearDown();
  }

  // The door's side of the call: COM1 behind a modem on a tcp-listen line, the port
  // opened and its modem state made, a caller ringing, and ATA.
  void AnswerACall() {
    pc::Registers r;
    r.ah = 0x48;
    r.bx = uint16_t(kHeapParagraphs);
    pc::Intr(0x21, r);
    ASSERT_EQ(r.flags & pc::kFlagCarry, 0);
    rt::InitHeap(pc::FarPtr(r.ax, 0), kHeapParagraphs);
    InitHayesCommands();

    std::string error;
    line = host::OpenLine("modem:tcp-listen:127.0.0.1:0", &error);
    ASSERT_NE(line, nullptr) << error;
    uart = pc::CreateUart(pc::UartModel::u16550a, serial_test::kCom1, pc::PicIrqLine(4), line);
    serial_test::ProgramLine(serial_test::kCom1, 1, 0x03);
    pc::PortOut(serial_test::kCom1 + uartMcr, 0x03);
    OpenPort(session.callerPort, 0, 256, 256);
    ASSERT_EQ(LastPortError, 0);
    position = Rec(session.callerPort)->registryIndex;
    CreateModemState(session.modemState, session.callerPort);
    ASSERT_FALSE(session.modemState.IsNil());

    caller = ConnectTo(host::ListeningPort(line));
    ASSERT_GE(caller, 0);
    ReadModemResponse(session.modemState, 364);
    ASSERT_EQ(LastPortError, errModemRing);
    SendModemCommand(session.modemState, hayesAnswer, -1);
    ASSERT_EQ(LastPortError, errModemConnect);
    session.localMode = false;
    session.carrierCheck = true;
  }

  std::string CallerReads(const std::string& want) {
    std::string got;
    serial_test::PumpUntil([&] {
      char buf[256];
      ssize_t n = recv(caller, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) got.append(buf, size_t(n));
      return got.find(want) != std::string::npos;
    });
    return got;
  }

  pc::Line* line = nullptr;
  pc::Uart* uart = nullptr;
  int caller = -1;
  uint8_t position = 0;
};

TEST_F(ModemSessionTest, AnAnsweredCallerGetsTheSession) {
  AnswerACall();
  ASSERT_EQ(send(caller, "x", 1, 0), 1);
  uint8_t key = 0;
  int level = RunInProgram(
      [&] {
        DoorWriteLn("Hello from the door");
        key = DoorReadKey();
      },
      false);
  EXPECT_EQ(level, 0);
  EXPECT_EQ(key, 'x');
  EXPECT_NE(CallerReads("Hello from the door").find("Hello from the door"), std::string::npos);
  EXPECT_TRUE(ScreenHas("Hello from the door"));
}

TEST_F(ModemSessionTest, TheCallerLeavingIsALostCarrier) {
  AnswerACall();
  close(caller);
  caller = -1;
  int level = RunInProgram([] { DoorReadKey(); }, false);
  EXPECT_EQ(level, 99);
}

}  // namespace
}  // namespace velkan
