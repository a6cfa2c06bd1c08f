// The modem: line with real TCP on both sides: callers ringing in on a tcp-listen line,
// and calls dialled out, driven through the kit's UART driver and Hayes services.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "comm/hayes.h"
#include "host/lines/open_line.h"
#include "host/lines/tcp_dial.h"
#include "pc/hayes_modem.h"
#include "tests/support/loopback.h"
#include "tests/support/serial_machine.h"

namespace {

using namespace velkan;
using serial_test::kCom1;
using serial_test::PumpUntil;

int ConnectTo(int port) {
  return testsupport::DialLoopback(port);
}

// A listening socket of the test's own, for the modem to dial.
int Listen(int* port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  // The kernel completes a connection to a listening socket by itself, so the modem can report
  // CONNECT before the test calls accept.
  listen(fd, 1);
  socklen_t len = sizeof a;
  // The socket was bound to port 0, so the number the kernel chose has to be read back.
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  return fd;
}

// What a peer socket has received, waiting for want while the machine runs.
std::string PeerReads(int fd, const std::string& want) {
  std::string got;
  PumpUntil([&] {
    char buf[256];
    pollfd p{fd, POLLIN, 0};
    // Neither the poll nor the recv waits, because blocking here would stop the machine that is
    // supposed to send the bytes. If want never comes, the text so far is returned, so callers
    // that care search it themselves.
    if (poll(&p, 1, 0) > 0) {
      ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) got.append(buf, size_t(n));
    }
    return got.find(want) != std::string::npos;
  });
  return got;
}

// True once the peer sees its connection end.
bool PeerSeesHangUp(int fd) {
  return PumpUntil([&] {
    char buf[256];
    ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    // A read of 0 is an orderly close; an error other than "nothing yet" is a broken connection,
    // and counts too. Data still arriving is thrown away.
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
  });
}

// Stacks a line, a UART, an open port and a modem state, so that commands travel the same way as a
// program's. Each test calls Open with its own setting first, and nearly all checks then read
// LastPortError, which holds the outcome of the latest port or modem call.
class ModemLineTest : public serial_test::SerialMachine {
 protected:
  void SetUp() override {
    SerialMachine::SetUp();
    pc::DateTime start;
    start.year = 2024;
    start.hour = 10;
    pc::StartClockAt(start, 5.0);
    InitHayesCommands();
  }
  void TearDown() override {
    // Taken down in the reverse of the order Open builds in: the port before the UART, and the
    // UART before the line it was created with.
    if (!port.IsNil()) ClosePort(port);
    FreeModemState(state);
    pc::DestroyUart(uart);
    if (line) host::CloseLine(line);
    for (int fd : fds) close(fd);
    SerialMachine::TearDown();
  }

  // Each step needs the one before it: the UART takes the line, the port drives the UART, and the
  // modem state takes the port. A failed assertion leaves only this method, not the test.
  void Open(const std::string& setting) {
    std::string error;
    line = host::OpenLine(setting, &error);
    ASSERT_NE(line, nullptr) << error;
    uart = pc::CreateUart(pc::UartModel::u16550a, kCom1, pc::PicIrqLine(4), line);
    // Divisor 1 is 115200 baud on a PC UART, the rate that the CONNECT message is later checked
    // for.
    ProgramLine(kCom1, 1, 0x03);
    OpenPort(port, 0, 1024, 1024);
    ASSERT_EQ(LastPortError, 0);
    // Both modem lines go up before the first command, since a modem takes low DTR as a sign to
    // hang up.
    SetModemLines(port, true, true);
    CreateModemState(state, port);
  }
  // Hands the descriptor back so that a call can be wrapped in place. TearDown closes whatever is
  // listed, so a test that closes one itself must take it off the list.
  int Keep(int fd) {
    fds.push_back(fd);
    return fd;
  }
  ModemState& M() { return *ModemRec(state); }
  // Adds the carriage return that ends a command and waits for the answer. The outcome is then in
  // LastPortError and the text in M().lastResponse.
  void Command(const std::string& text) { SendAndAwait(state, rt::CountedString(text + "\r")); }
  void Send(const std::string& text) {
    for (char c : text) PutByte(port, uint8_t(c));
  }
  std::string Read(int n) {
    rt::CountedString got;
    // The count is narrowed to a byte, so n must stay within 255; 256 would ask for 0 characters.
    // On a timeout the string is shorter than n.
    ReadStringTimed(port, got, uint8_t(n), CharSet{}, 182);
    return got.Std();
  }

  pc::Line* line = nullptr;
  pc::Uart* uart = nullptr;
  ComPort port;
  pc::FarPtr state;
  std::vector<int> fds;
};

TEST_F(ModemLineTest, ATcpCallerRingsIsAnsweredAndLeaves) {
  Open("modem:tcp-listen:127.0.0.1:0");
  // The line did not wait for its caller: the modem sits in command mode.
  line->AwaitCaller();
  Command("AT");
  EXPECT_EQ(LastPortError, 0);
  EXPECT_FALSE(CarrierDetect(port));

  int caller = Keep(ConnectTo(host::ListeningPort(line)));
  ASSERT_GE(caller, 0);
  // RING arrives without a command having been sent, so the test reads a response instead of
  // sending something.
  ReadModemResponse(state, 364);
  EXPECT_EQ(LastPortError, errModemRing);
  SendModemCommand(state, hayesAnswer, -1);
  EXPECT_EQ(LastPortError, errModemConnect);
  EXPECT_EQ(M().lastResponse.Std(), "CONNECT 115200");
  EXPECT_TRUE(CarrierDetect(port));

  Send("Welcome\r\n");
  EXPECT_NE(PeerReads(caller, "Welcome\r\n").find("Welcome"), std::string::npos);
  ASSERT_EQ(send(caller, "key", 3, 0), 3);
  EXPECT_EQ(Read(3), "key");

  close(caller);
  // The caller was the only descriptor kept, and it has just been closed, so the list is emptied
  // before TearDown sees it.
  fds.clear();
  ReadModemResponse(state, 364);
  // Failures carry errReported on top of their code, while RING and CONNECT come back bare.
  EXPECT_EQ(LastPortError, errModemNoCarrier + errReported);
  EXPECT_FALSE(CarrierDetect(port));
}

TEST_F(ModemLineTest, AutoAnswerAfterTheRingsS0Counts) {
  Open("modem:tcp-listen:127.0.0.1:0");
  // With S0 at 2 the modem answers by itself: two RINGs are read, and then CONNECT, with no answer
  // command sent.
  Command("ATS0=2");
  ASSERT_EQ(LastPortError, 0);
  int caller = Keep(ConnectTo(host::ListeningPort(line)));
  ASSERT_GE(caller, 0);
  ReadModemResponse(state, 364);
  EXPECT_EQ(LastPortError, errModemRing);
  ReadModemResponse(state, 364);
  EXPECT_EQ(LastPortError, errModemRing);
  ReadModemResponse(state, 364);
  EXPECT_EQ(LastPortError, errModemConnect);
}

TEST_F(ModemLineTest, DtrDroppedHangsUpTheCaller) {
  Open("modem:tcp-listen:127.0.0.1:0");
  int caller = Keep(ConnectTo(host::ListeningPort(line)));
  ReadModemResponse(state, 364);
  SendModemCommand(state, hayesAnswer, -1);
  ASSERT_EQ(LastPortError, errModemConnect);
  ModemHangUp(state, 0, true);
  EXPECT_TRUE(PeerSeesHangUp(caller));
  EXPECT_FALSE(CarrierDetect(port));
}

TEST_F(ModemLineTest, DialsOutEscapesAndHangsUp) {
  Open("modem:none");
  int tcpPort = 0;
  int server = Keep(Listen(&tcpPort));
  Command("ATDT127.0.0.1:" + std::to_string(tcpPort));
  EXPECT_EQ(LastPortError, errModemConnect);
  int far = Keep(accept(server, nullptr, nullptr));
  ASSERT_GE(far, 0);
  Send("hello");
  PeerReads(far, "hello");
  ASSERT_EQ(send(far, "there", 5, 0), 5);
  EXPECT_EQ(Read(5), "there");

  EscapeToCommandMode(state);
  EXPECT_EQ(LastPortError, 0);
  // Escaping only changes who listens to the typed bytes; the call stays up until the hang-up
  // command below.
  EXPECT_TRUE(CarrierDetect(port)) << "still connected in command mode";
  SendModemCommand(state, hayesHangUp, 0);
  EXPECT_EQ(LastPortError, 0);
  EXPECT_TRUE(PeerSeesHangUp(far));
  EXPECT_FALSE(CarrierDetect(port));
}

TEST_F(ModemLineTest, DialFailuresGiveTheirResults) {
  Open("modem:none");
  int closedPort = 0;
  // Listening and closing at once yields a port number that was free a moment ago, so a dial to it
  // is refused.
  close(Listen(&closedPort));  // nobody listens there any more
  struct Case {
    const char* name;
    std::string command;
    uint16_t code;
  };
  // 5551234 is above 65535 and cannot be a port, unlike the bare number in the second row. X0 goes
  // on limiting the result codes after its own command, so that row has to stay last.
  const Case cases[] = {
      {"refused is busy", "ATD127.0.0.1:" + std::to_string(closedPort), errModemBusy + errReported},
      {"a port alone dials this machine", "ATD" + std::to_string(closedPort),
       errModemBusy + errReported},
      {"a number nobody has", "ATD5551234", errModemNoAnswer + errReported},
      {"a name that does not resolve", "ATDno-such-host.invalid:23",
       errModemNoDialTone + errReported},
      {"X0 knows none of these", "ATX0D5551234", errModemNoCarrier + errReported},
  };
  for (const auto& c : cases) {
    Command(c.command);
    EXPECT_EQ(LastPortError, c.code) << c.name;
  }
}

TEST_F(ModemLineTest, SRegistersAreSetAndRead) {
  Open("modem:none");
  // One command line may set several registers, with no separator between them.
  Command("ATS12=40S2=43");
  EXPECT_EQ(LastPortError, 0);
  Command("ATS12?");
  EXPECT_EQ(LastPortError, errModemUnknown) << "the value line is not a result";
  EXPECT_EQ(M().lastResponse.Std(), "040");
  // A register query gives two lines, the value and then OK. The OK has to be read here, or it
  // would be taken for the answer to the next command.
  ReadModemResponse(state, 182);
  EXPECT_EQ(LastPortError, 0) << "the OK after the value";
  auto* modem = dynamic_cast<pc::HayesModem*>(line);
  ASSERT_NE(modem, nullptr);
  EXPECT_EQ(modem->Register(12), 40);
  Command("ATS99=1");
  EXPECT_EQ(LastPortError, errModemError + errReported);
  // A register holds one byte, so 255 is the highest value and 256 is refused.
  Command("ATS0=256");
  EXPECT_EQ(LastPortError, errModemError + errReported);
}

// E, V and Q are switches: 2 is no setting of theirs, and leaves the one there was.
TEST_F(ModemLineTest, SwitchesAnswerErrorAboveOne) {
  Open("modem:none");
  struct Case {
    const char* command;
    uint16_t code;
  };
  const Case cases[] = {
      {"ATE2", errModemError + errReported},
      {"ATV2", errModemError + errReported},
      {"ATQ2", errModemError + errReported},
      {"ATE0V1Q0", 0},
      {"ATE1", 0},
  };
  for (const auto& c : cases) {
    Command(c.command);
    EXPECT_EQ(LastPortError, c.code) << c.command;
  }
  // V2 left the words on: the answer to a good command is still "OK".
  Command("ATV2");
  // With the word form switched off, the answer would be a digit instead of "OK".
  Command("AT");
  EXPECT_EQ(M().lastResponse.Std(), "OK");
}

TEST_F(ModemLineTest, AQuestionMarkReadsTheLastRegisterInThreeDigits) {
  Open("modem:none");
  Command("ATS7=5");
  ASSERT_EQ(LastPortError, 0);
  // AT? names no register and so reads the one used last, S7, whose 5 is padded to "005".
  Command("AT?");
  EXPECT_EQ(M().lastResponse.Std(), "005");
  ReadModemResponse(state, 182);
  EXPECT_EQ(LastPortError, 0) << "the OK after the value";
  Command("ATS12?");
  // S12 was not set in this test, so 050 is its starting value.
  EXPECT_EQ(M().lastResponse.Std(), "050");
  ReadModemResponse(state, 182);
  Command("AT?");
  EXPECT_EQ(M().lastResponse.Std(), "050") << "S12 is the last register now";
}

// A dial string that ends in ';' places the call and comes back to the commands with
// it held; O goes online, H ends it.
TEST_F(ModemLineTest, ADialStringEndingInASemicolonReturnsToCommandMode) {
  Open("modem:none");
  int tcpPort = 0;
  int server = Keep(Listen(&tcpPort));
  Command("ATD127.0.0.1:" + std::to_string(tcpPort) + ";");
  EXPECT_EQ(LastPortError, 0) << "OK, not CONNECT";
  EXPECT_EQ(M().lastResponse.Std(), "OK");
  int far = Keep(accept(server, nullptr, nullptr));
  ASSERT_GE(far, 0);
  auto* modem = dynamic_cast<pc::HayesModem*>(line);
  ASSERT_NE(modem, nullptr);
  EXPECT_TRUE(modem->Connected());
  // Connected and in command mode at the same time is the state that the semicolon asks for; a
  // plain dial goes online.
  EXPECT_TRUE(modem->InCommandMode());
  Command("ATS0?");
  EXPECT_EQ(M().lastResponse.Std(), "000") << "commands are taken while the call is held";
  ReadModemResponse(state, 182);
  // Returning online reports CONNECT again, and from then on typed bytes reach the peer.
  Command("ATO");
  EXPECT_EQ(LastPortError, errModemConnect);
  Send("data");
  EXPECT_NE(PeerReads(far, "data").find("data"), std::string::npos);
  EscapeToCommandMode(state);
  SendModemCommand(state, hayesHangUp, 0);
  EXPECT_TRUE(PeerSeesHangUp(far));
}

// A stand-in for a name server that takes its time: the lookup waits for a file.
std::string lookupGate;
// Takes the place of getaddrinfo, with the same arguments and results. It polls for the gate file
// every millisecond, at most 10000 times, so a gate that never opens costs about 10 seconds
// instead of hanging.
int SlowLookup(const char* name, const char* service, const addrinfo* hints, addrinfo** res) {
  for (int i = 0; i < 10000 && access(lookupGate.c_str(), F_OK) != 0; ++i) usleep(1000);
  if (std::string(name) == "slow.example") return getaddrinfo("127.0.0.1", service, hints, res);
  // Two addresses, the first with no one listening.
  if (std::string(name) == "double.example") {
    addrinfo* second = nullptr;
    if (getaddrinfo("127.0.0.2", service, hints, res) != 0 ||
        getaddrinfo("127.0.0.1", service, hints, &second) != 0)
      return EAI_FAIL;
    (*res)->ai_next = second;
    return 0;
  }
  return EAI_NONAME;
}

// Swaps in SlowLookup and gives it a gate file in a fresh folder. The gate starts closed, so a
// test has to call OpenTheGate before a lookup can finish.
class SlowNameTest : public ModemLineTest {
 protected:
  void SetUp() override {
    ModemLineTest::SetUp();
    char tmpl[] = "/tmp/velkan_lookup_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    folder = tmpl;
    lookupGate = folder + "/go";
    host::SetNameLookup(SlowLookup);
  }
  void TearDown() override {
    // Puts the normal lookup back, so later tests do not wait on a gate that is gone.
    host::SetNameLookup(nullptr);
    // The folder must be empty before rmdir can remove it. If the gate was never opened, this
    // unlink simply fails.
    unlink(lookupGate.c_str());
    rmdir(folder.c_str());
    ModemLineTest::TearDown();
  }
  // The file's existence is the whole signal, so it is created empty and closed at once.
  void OpenTheGate() { close(open(lookupGate.c_str(), O_CREAT | O_WRONLY, 0600)); }
  std::string folder;
};

TEST_F(SlowNameTest, ANameIsLookedUpWhileTheMachineRuns) {
  Open("modem:none");
  int tcpPort = 0;
  int server = Keep(Listen(&tcpPort));
  std::string dial = "ATDslow.example:" + std::to_string(tcpPort) + "\r";
  // Sent as plain bytes because Command would wait for a result, and none can come while the gate
  // is shut.
  Send(dial);
  // The port still moves while the name is looked up: the echo comes back, and a key
  // abandons the call as on any modem.
  EXPECT_EQ(Read(int(dial.size())), dial);
  Send("x");
  ReadModemResponse(state, 182);
  EXPECT_EQ(LastPortError, errModemNoCarrier + errReported);
  // Looked up in the end: the call is made.
  OpenTheGate();
  Command("ATDslow.example:" + std::to_string(tcpPort));
  ASSERT_EQ(LastPortError, errModemConnect);  // before the accept, which would wait
  EXPECT_GE(Keep(accept(server, nullptr, nullptr)), 0);
}

// The refusal by the first address must not surface as BUSY, which is what a single refused
// address gives in DialFailuresGiveTheirResults.
TEST_F(SlowNameTest, EachAddressOfANameIsTriedUntilOneAnswers) {
  Open("modem:none");
  OpenTheGate();
  int tcpPort = 0;
  int server = Keep(Listen(&tcpPort));  // 127.0.0.1 only: 127.0.0.2 refuses
  Command("ATDdouble.example:" + std::to_string(tcpPort));
  ASSERT_EQ(LastPortError, errModemConnect);  // before the accept, which would wait
  EXPECT_GE(Keep(accept(server, nullptr, nullptr)), 0);
}

// localhost may resolve to the IPv6 address first, while Listen binds only IPv4 loopback, so the
// dialler has to move on after a refusal.
TEST_F(ModemLineTest, ANameOfThisMachineIsDialledAtTheAddressThatAnswers) {
  Open("modem:none");
  int tcpPort = 0;
  int server = Keep(Listen(&tcpPort));
  Command("ATDlocalhost:" + std::to_string(tcpPort));
  ASSERT_EQ(LastPortError, errModemConnect);  // before the accept, which would wait
  EXPECT_GE(Keep(accept(server, nullptr, nullptr)), 0);
}

TEST(ModemLineSetting, BadFormsAreRefusedWithAReason) {
  // A modem cannot sit behind another modem. The last row shows that the reason given by the inner
  // line comes through unchanged.
  const std::pair<const char*, const char*> cases[] = {
      {"modem:", "modem needs a line behind it"},
      {"modem:modem:none", "modem needs a line behind it"},
      {"modem:tcp-listen:x", "tcp-listen needs a port number"},
  };
  for (const auto& [setting, why] : cases) {
    std::string error;
    EXPECT_EQ(host::OpenLine(setting, &error), nullptr) << setting;
    EXPECT_NE(error.find(why), std::string::npos) << setting << ": " << error;
  }
}

}  // namespace
