/*
 * Opens the host's serial line back ends, by setting string or directly, and drives them from both
 * ends, with the test holding the far end as a TCP client, socket pair, pty or pipe. A test acts
 * on one end, lets PumpUntil or ReceiveN run the line, and then compares bytes or modem inputs.
 * Fixtures open the line in SetUp and release it with the descriptors in TearDown. SetOutputs
 * takes DTR and then RTS; several tests raise both first, because a drop counts while a level that
 * is low from the start does not.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <string>

#include "host/lines/open_line.h"
#include "host/lines/pty_line.h"
#include "host/lines/socket_line.h"
#include "host/lines/stdio_line.h"
#include "host/lines/tty_line.h"
#include "tests/support/case_names.h"
#include "tests/support/loopback.h"

namespace {

// Pumps the line until cond holds; gives up after a generous while so a broken line
// fails the test instead of hanging it.
bool PumpUntil(pc::Line* line, const std::function<bool()>& cond) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < end) {
    // Pumping comes before the check, so a condition that is always true still gets exactly one
    // pump out of the call.
    line->Pump();
    if (cond()) return true;
    // With no descriptors to watch, poll is just a 2 ms sleep that keeps the loop from spinning.
    poll(nullptr, 0, 2);
  }
  return false;
}

// Receives inside the condition, so each pump is followed by one read of up to 256 bytes. The
// result can be longer than n, since nothing is trimmed, or shorter after the timeout; callers
// compare the whole string, so either one fails the test.
std::string ReceiveN(pc::Line* line, size_t n) {
  std::string got;
  PumpUntil(line, [&] {
    uint8_t buf[256];
    size_t k = line->Receive(buf, sizeof buf, nullptr);
    got.append(reinterpret_cast<char*>(buf), k);
    return got.size() >= n;
  });
  return got;
}

// Reads from a test-side descriptor until n bytes came or it reached end of file.
std::string ReadFd(int fd, size_t n, bool* eof = nullptr) {
  std::string got;
  if (eof) *eof = false;
  while (got.size() < n) {
    pollfd p{fd, POLLIN, 0};
    // The 5 seconds apply to each wait, not to the whole read. A timeout leaves eof false, which
    // is how a silent peer is told from a closed one.
    if (poll(&p, 1, 5000) <= 0) break;
    char buf[256];
    ssize_t k = read(fd, buf, sizeof buf);
    // A read error, such as a reset connection, counts as the end just like a read of 0.
    if (k <= 0) {
      if (eof) *eof = true;
      break;
    }
    got.append(buf, size_t(k));
  }
  return got;
}

// Asks for 1 MiB, far more than its callers have in flight, so ReadFd stops only at end of file or
// on a timeout. ReadFd sets eof on entry, so it needs no initial value here.
bool SeesEof(int fd) {
  bool eof;
  ReadFd(fd, 1 << 20, &eof);
  return eof;
}

int ConnectTo(int port) {
  return testsupport::DialLoopback(port);
}

// ASSERT_EQ needs a function returning void, and on failure it leaves only this helper; the
// calling test carries on.
void WriteAll(int fd, const std::string& s) {
  ASSERT_EQ(write(fd, s.data(), s.size()), ssize_t(s.size()));
}

// Returns how many bytes the line took, which is not proof of delivery: a line with no caller
// takes them and drops them.
size_t Send(pc::Line* line, const std::string& s) {
  return line->Transmit(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

// The process id keeps test processes running side by side apart. Within one process the same stem
// gives the same path, so each user unlinks its file.
std::string TempPath(const char* stem) {
  return std::string("/tmp/") + stem + "-" + std::to_string(getpid());
}

// Reads the first line without its newline. A file that is absent gives an empty string, which
// then fails the comparison.
std::string Slurp(const std::string& path) {
  std::ifstream f(path);
  std::string s;
  std::getline(f, s);
  return s;
}

// --- tcp-listen ---

class TcpListenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    portFile = TempPath("vpc-port");
    // The variable is set only around OpenLine and removed before the assertion, so a failed open
    // does not leave it behind for later tests.
    setenv("VPC_PORT_FILE", portFile.c_str(), 1);
    std::string err;
    // Port 0 lets the kernel pick a free port, so parallel runs do not collide; ListeningPort then
    // tells which one it was.
    line = host::OpenLine("tcp-listen:127.0.0.1:0", &err);
    unsetenv("VPC_PORT_FILE");
    ASSERT_NE(line, nullptr) << err;
    port = host::ListeningPort(line);
  }
  void TearDown() override {
    host::CloseLine(line);
    // Tests that close the client themselves set it to -1, so that a descriptor number is not
    // closed twice.
    if (client >= 0) close(client);
    unlink(portFile.c_str());
  }
  void Answer() {
    client = ConnectTo(port);
    ASSERT_GE(client, 0);
    // The kernel completes the connection before the line has accepted it, so carrier has to be
    // pumped for.
    ASSERT_TRUE(PumpUntil(line, [&] { return line->Inputs().dcd; }));
  }
  std::string portFile;
  pc::Line* line = nullptr;
  int port = 0;
  int client = -1;
};

TEST_F(TcpListenTest, ReportsTheEphemeralPortInTheFile) {
  EXPECT_GT(port, 0);
  EXPECT_EQ(Slurp(portFile), std::to_string(port));
}

TEST_F(TcpListenTest, CarrierIsDownUntilACallerConnects) {
  pc::ModemInputs in = line->Inputs();
  EXPECT_FALSE(in.dcd);
  EXPECT_TRUE(in.cts);
  EXPECT_TRUE(in.dsr);
  EXPECT_EQ(Send(line, "lost"), 4u);  // nobody there: taken and dropped
  Answer();
  EXPECT_TRUE(line->Inputs().cts);
}

TEST_F(TcpListenTest, CarriesBytesBothWays) {
  Answer();
  // 0xFF is the telnet command byte. No telnet option is set here, so it has to cross unchanged
  // and undoubled.
  EXPECT_EQ(Send(line, "hello\xff\x01"), 7u);
  EXPECT_EQ(ReadFd(client, 7), "hello\xff\x01");
  WriteAll(client, "0123456789");
  // The condition holds at once, so this is a single pump with the ten bytes on their way and
  // nobody asking for them yet.
  ASSERT_TRUE(PumpUntil(line, [] { return true; }));
  // Never more than asked for; the rest waits in the kernel.
  uint8_t buf[4];
  std::string first;
  ASSERT_TRUE(PumpUntil(line, [&] {
    size_t k = line->Receive(buf, 4, nullptr);
    EXPECT_LE(k, 4u);
    // Assigning is enough because the loop ends at the first read that returns anything. That may
    // be 1 to 4 bytes, hence the computed remainder below.
    first.assign(reinterpret_cast<char*>(buf), k);
    return k > 0;
  }));
  std::string rest = ReceiveN(line, 10 - first.size());
  EXPECT_EQ(first + rest, "0123456789");
}

// RTS low holds the caller back through TCP itself: the line reads nothing, so the
// peer's writes stop once the kernel's buffers are full, and nothing is lost.
TEST_F(TcpListenTest, RtsLowHoldsTheCallerBack) {
  Answer();
  line->SetOutputs(true, true);
  // RTS has to go from high to low to hold the caller. Starting low would hold nothing, as
  // RtsLowFromResetHoldsNothing shows.
  line->SetOutputs(true, false);
  // The test thread is also the one that pumps the line, so a blocking write into full buffers
  // would never return.
  fcntl(client, F_SETFL, fcntl(client, F_GETFL) | O_NONBLOCK);
  std::string sent;
  char block[4096];
  for (int i = 0; i < 4096; ++i) {
    // The byte at stream offset p is p * 7 modulo 256, so offset 37 gives 259 - 256 = 3. Counting
    // from sent.size() keeps the pattern in step after a partial write, and a shifted or swapped
    // stretch shows up in the final comparison.
    for (size_t k = 0; k < sizeof block; ++k) block[k] = char((sent.size() + k) * 7);
    ssize_t n = write(client, block, sizeof block);
    if (n <= 0) {
      // Full: give the line every chance to read, then see that the peer stays held.
      for (int p = 0; p < 20; ++p) {
        line->Pump();
        uint8_t b[64];
        EXPECT_EQ(line->Receive(b, sizeof b, nullptr), 0u);
      }
      // Bytes are waiting in the kernel, yet a held line must not report them as input.
      EXPECT_FALSE(line->MayHaveInput());
      if (write(client, block, sizeof block) <= 0) break;
      sent.append(block, sizeof block);
      continue;
    }
    sent.append(block, size_t(n));
  }
  // The loop offers at most 4096 blocks of 4096 bytes, 16 MiB; if all of it went through, RTS
  // never slowed the peer.
  EXPECT_LT(sent.size(), 4096u * 4096u) << "the peer was never held";
  line->SetOutputs(true, true);
  std::string got;
  PumpUntil(line, [&] {
    uint8_t buf[65536];
    // Drains until Receive returns 0, so each pump moves as much as it can instead of one buffer
    // per 2 ms.
    for (size_t k; (k = line->Receive(buf, sizeof buf, nullptr)) > 0;)
      got.append(reinterpret_cast<char*>(buf), k);
    return got.size() >= sent.size();
  });
  EXPECT_EQ(got.size(), sent.size());
  // Comparing to a bool keeps a failure from printing both strings, which can run to megabytes.
  EXPECT_TRUE(got == sent) << "in order, nothing lost";
}

TEST_F(TcpListenTest, RtsLowFromResetHoldsNothing) {
  Answer();
  line->SetOutputs(false, false);
  WriteAll(client, "on");
  EXPECT_EQ(ReceiveN(line, 2), "on");
}

TEST_F(TcpListenTest, PeerCloseDropsCarrier) {
  Answer();
  close(client);
  client = -1;
  EXPECT_TRUE(PumpUntil(line, [&] { return !line->Inputs().dcd; }));
}

TEST_F(TcpListenTest, BytesSentBeforeTheHangUpStillArrive) {
  Answer();
  WriteAll(client, "bye");
  close(client);
  client = -1;
  EXPECT_EQ(ReceiveN(line, 3), "bye");
  // No pump comes between the last byte and this check, so the line must have noticed the close by
  // the time it handed over "bye".
  EXPECT_FALSE(line->Inputs().dcd);
}

TEST_F(TcpListenTest, DroppingDtrHangsUpForGood) {
  Answer();
  line->SetOutputs(true, true);
  line->SetOutputs(false, true);
  // Checked without a pump: the hang-up takes effect inside SetOutputs.
  EXPECT_FALSE(line->Inputs().dcd);
  EXPECT_TRUE(SeesEof(client));
  // One caller per run: nobody else is answered afterwards.
  int second = ConnectTo(port);
  // Either outcome is accepted: the connection is refused, or it opens but never raises carrier.
  if (second >= 0) {
    for (int i = 0; i < 20; ++i) line->Pump();
    EXPECT_FALSE(line->Inputs().dcd);
    close(second);
  }
}

TEST_F(TcpListenTest, DtrLowFromResetDoesNotHangUp) {
  Answer();
  line->SetOutputs(false, false);  // the UART's reset state, before the kit raises DTR
  line->Pump();
  EXPECT_TRUE(line->Inputs().dcd);
  EXPECT_EQ(Send(line, "x"), 1u);
  EXPECT_EQ(ReadFd(client, 1), "x");
}

// --- fd ---

class FdLineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // sv[0] plays the inherited connection given to the line, and sv[1] is the caller at the far
    // end.
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    std::string err;
    line = host::OpenLine("fd:" + std::to_string(sv[0]), &err);
    ASSERT_NE(line, nullptr) << err;
  }
  void TearDown() override {
    if (line) host::CloseLine(line);
    // Closing the line leaves an inherited descriptor open, as
    // EndingWithDtrUpLeavesTheCallerConnected relies on, so the fixture closes it.
    close(sv[0]);
    close(sv[1]);
  }
  int sv[2];
  pc::Line* line = nullptr;
};

TEST_F(FdLineTest, CarrierFollowsTheConnection) {
  EXPECT_TRUE(line->Inputs().dcd);
  EXPECT_EQ(Send(line, "abc"), 3u);
  EXPECT_EQ(ReadFd(sv[1], 3), "abc");
  WriteAll(sv[1], "xyz");
  EXPECT_EQ(ReceiveN(line, 3), "xyz");
  // A shutdown ends the connection but keeps the descriptor valid for TearDown to close.
  shutdown(sv[1], SHUT_RDWR);
  EXPECT_TRUE(PumpUntil(line, [&] { return !line->Inputs().dcd; }));
}

TEST_F(FdLineTest, DtrDropIsARealHangUp) {
  line->SetOutputs(true, true);
  line->SetOutputs(false, true);
  EXPECT_FALSE(line->Inputs().dcd);
  // The fixture still holds sv[0], so closing a mere duplicate would not reach the peer; the
  // connection itself has to be shut down.
  EXPECT_TRUE(SeesEof(sv[1]));
}

TEST_F(FdLineTest, EndingWithDtrUpLeavesTheCallerConnected) {
  line->SetOutputs(true, true);
  host::CloseLine(line);
  line = nullptr;
  pollfd p{sv[1], POLLIN, 0};
  // An end of file would make the socket readable, and poll reports a hang-up even when not asked,
  // so 0 rules out both.
  EXPECT_EQ(poll(&p, 1, 0), 0);  // no end of file, no hang-up
  WriteAll(sv[0], "still here");
  EXPECT_EQ(ReadFd(sv[1], 10), "still here");
}

TEST(FdLineErrors, NamesTheProblem) {
  std::string err;
  EXPECT_EQ(host::OpenLine("fd:987", &err), nullptr);
  EXPECT_NE(err.find("not open"), std::string::npos) << err;
  int p[2];
  // A pipe is open but is no socket, so it gets past the first check and meets the second.
  ASSERT_EQ(pipe(p), 0);
  EXPECT_EQ(host::OpenLine("fd:" + std::to_string(p[0]), &err), nullptr);
  EXPECT_NE(err.find("not a socket"), std::string::npos) << err;
  close(p[0]);
  close(p[1]);
}

// A socket unit without Accept=yes hands over the listener, not a caller.
TEST(FdLineErrors, AListeningSocketIsNamedAsTheMistake) {
  int l = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(l, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(l, 1), 0);
  std::string err;
  EXPECT_EQ(host::OpenLine("fd:" + std::to_string(l) + ",telnet", &err), nullptr);
  EXPECT_NE(err.find("is a listening socket"), std::string::npos) << err;
  EXPECT_NE(err.find("Accept=yes"), std::string::npos) << err;
  close(l);
}

// The other sockets a BBS or a unit file may hand over by mistake.
TEST(FdLineErrors, ASocketThatIsNoConnectionIsNamed) {
  struct Case {
    const char* name;
    int domain, type;
    const char* says;
  };
  // Each row is a real, open socket, so the refusal must come from its type or its lack of a peer.
  const Case table[] = {
      {"unconnected TCP", AF_INET, SOCK_STREAM, "is a socket with no caller at its other end"},
      {"UDP", AF_INET, SOCK_DGRAM, "is a datagram socket"},
      {"Unix datagram", AF_UNIX, SOCK_DGRAM, "is a datagram socket"},
  };
  for (const Case& c : table) {
    SCOPED_TRACE(c.name);
    int fd = socket(c.domain, c.type | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    std::string err;
    EXPECT_EQ(host::OpenLine("fd:" + std::to_string(fd), &err), nullptr);
    EXPECT_NE(err.find(c.says), std::string::npos) << err;
    close(fd);
  }
}

// --- the line settings parser ---

struct BadSetting {
  const char* setting;
  // Matched as a substring of the error, so a message may say more than this.
  const char* reason;
};
// GoogleTest finds this by argument type and shows the setting when a case fails, instead of the
// struct's raw bytes.
void PrintTo(const BadSetting& c, std::ostream* os) {
  *os << ::testing::PrintToString(std::string(c.setting));
}

class BadSettingTest : public ::testing::TestWithParam<BadSetting> {};

TEST_P(BadSettingTest, IsRefusedWithAReason) {
  std::string err;
  EXPECT_EQ(host::OpenLine(GetParam().setting, &err), nullptr);
  EXPECT_NE(err.find(GetParam().reason), std::string::npos) << err;
}

INSTANTIATE_TEST_SUITE_P(
    Settings, BadSettingTest,
    ::testing::Values(
        BadSetting{"foo", "unknown line type 'foo' (valid: none, stdio, pty, tcp-listen:"},
        BadSetting{"", "no line type"}, BadSetting{"tcp-listen", "needs a port"},
        BadSetting{"tcp-listen:abc", "port number"},
        BadSetting{"tcp-listen:127.0.0.1:70000", "port number"},
        BadSetting{"fd:x", "descriptor number"}, BadSetting{"fd", "descriptor number"},
        BadSetting{"none:1", "takes no argument"},
        BadSetting{"tty:/nonexistent/ttyS0", "cannot open /nonexistent/ttyS0"},
        BadSetting{"tty:", "needs a device"},
        BadSetting{"pty,owns", "',owns' is for an inherited socket"},
        BadSetting{"none,tenlet",
                   "unknown line option 'tenlet' (valid: ,telnet ,utf8 ,auto ,owns)"}),
    testsupport::PrintedName{});

TEST(LineSettings, TypesAndOptionsAreWordsInAnyCase) {
  std::string err;
  pc::Line* l = host::OpenLine("TCP-Listen:127.0.0.1:0,Telnet", &err);
  ASSERT_NE(l, nullptr) << err;
  EXPECT_GT(host::ListeningPort(l), 0);
  host::CloseLine(l);
}

TEST(LineSettings, TelnetCanFollowAnyLine) {
  std::string err;
  pc::Line* l = host::OpenLine("none,telnet", &err);
  ASSERT_NE(l, nullptr) << err;
  // Adding telnet must not invent a carrier for a line with nobody on it.
  EXPECT_FALSE(l->Inputs().dcd);
  host::CloseLine(l);
  l = host::OpenLine("tcp-listen:127.0.0.1:0,telnet", &err);
  ASSERT_NE(l, nullptr) << err;
  // The port has to be reachable through the telnet layer wrapped around the listener.
  EXPECT_GT(host::ListeningPort(l), 0);
  host::CloseLine(l);
}

TEST(NoneLine, NothingIsConnected) {
  std::string err;
  pc::Line* l = host::OpenLine("none", &err);
  ASSERT_NE(l, nullptr);
  pc::ModemInputs in = l->Inputs();
  EXPECT_FALSE(in.dcd || in.cts || in.dsr || in.ri);
  EXPECT_EQ(Send(l, "into the void"), 13u);
  uint8_t b[4];
  EXPECT_EQ(l->Receive(b, 4, nullptr), 0u);
  host::CloseLine(l);
}

// --- pty ---

TEST(PtyLine, CarrierFollowsWhoeverHoldsTheSlave) {
  std::string file = TempPath("vpc-pty");
  setenv("VPC_PTY_FILE", file.c_str(), 1);
  std::string err;
  auto line = host::PtyLine::Open(&err, /*quiet=*/true);
  unsetenv("VPC_PTY_FILE");
  ASSERT_NE(line, nullptr) << err;
  EXPECT_EQ(Slurp(file), line->SlaveName());
  unlink(file.c_str());

  line->Pump();
  EXPECT_FALSE(line->Inputs().dcd);
  EXPECT_EQ(Send(line.get(), "stale"), 5u);  // dropped, not kept for the next caller

  // O_NOCTTY keeps the pty from becoming the test's controlling terminal.
  int s = open(line->SlaveName().c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(s, 0);
  ASSERT_TRUE(PumpUntil(line.get(), [&] { return line->Inputs().dcd; }));
  // Raw both ways: no echo, no CR/LF translation.
  EXPECT_EQ(Send(line.get(), "a\nb\r"), 4u);
  // An exact match also shows that "stale" was not delivered ahead of these bytes.
  EXPECT_EQ(ReadFd(s, 4), "a\nb\r");
  // On a terminal that is not raw, byte 3 is Ctrl-C and would raise a signal instead of arriving
  // as data.
  WriteAll(s, "k\n\x03");
  EXPECT_EQ(ReceiveN(line.get(), 3), "k\n\x03");

  close(s);
  EXPECT_TRUE(PumpUntil(line.get(), [&] { return !line->Inputs().dcd; }));
}

// --- tty, through a pty pair ---

class TtyLineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    // The slave can be opened only after grantpt and unlockpt, so both precede TtyLine::Open.
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    std::string err;
    line = host::TtyLine::Open(ptsname(master), &err);
    ASSERT_NE(line, nullptr) << err;
  }
  void TearDown() override {
    line.reset();
    close(master);
  }
  int master = -1;
  std::unique_ptr<host::TtyLine> line;
};

struct Framing {
  pc::LineSettings s;
  speed_t speed;
  tcflag_t size;
  tcflag_t parity;  // PARENB | PARODD | CMSPAR as set
  bool twoStop;
};

// Mark parity is PARENB, PARODD and CMSPAR together; space parity leaves PARODD out. In the last
// row 115200 / 7 is about 16457, which lies 2743 below 19200 but 6857 above 9600, so 19200 is
// expected.
const Framing kFramings[] = {
    {{2400, 8, 'N', 1}, B2400, CS8, 0, false},
    {{9600, 7, 'E', 1}, B9600, CS7, PARENB, false},
    {{1200, 7, 'O', 2}, B1200, CS7, PARENB | PARODD, true},
    {{19200, 8, 'M', 1}, B19200, CS8, PARENB | PARODD | CMSPAR, false},
    {{300, 6, 'S', 2}, B300, CS6, PARENB | CMSPAR, true},
    {{115200, 5, 'N', 2}, B115200, CS5, 0, true},
    {{16457, 8, 'N', 1}, B19200, CS8, 0, false},  // divisor 7: the nearest speed
};

TEST(TtyFraming, SettingsBecomeTermiosFlags) {
  for (const Framing& c : kFramings) {
    SCOPED_TRACE(c.s.baud);
    termios t{};
    // Starts with the flags set that a plain 8N1 line must not have, so ApplySettings has to clear
    // bits as well as set them. A size merely OR-ed onto CS8 would stay CS8. CLOCAL must survive.
    t.c_cflag = CS8 | PARENB | PARODD | CMSPAR | CSTOPB | CREAD | CLOCAL;
    host::TtyLine::ApplySettings(c.s, &t);
    EXPECT_EQ(cfgetospeed(&t), c.speed);
    EXPECT_EQ(t.c_cflag & CSIZE, c.size);
    EXPECT_EQ(t.c_cflag & (PARENB | PARODD | CMSPAR), c.parity);
    EXPECT_EQ((t.c_cflag & CSTOPB) != 0, c.twoStop);
    EXPECT_TRUE(t.c_cflag & CLOCAL);
  }
}

// A pty keeps the speed and the stop bits it is given (it forces eight data bits and
// no parity itself), which the far side reads back.
TEST_F(TtyLineTest, SettingsReachTheDevice) {
  for (const Framing& c : kFramings) {
    SCOPED_TRACE(c.s.baud);
    line->SetSettings(c.s);
    termios t;
    ASSERT_EQ(tcgetattr(master, &t), 0);
    EXPECT_EQ(cfgetospeed(&t), c.speed);
    EXPECT_EQ(cfgetispeed(&t), c.speed);
    EXPECT_EQ((t.c_cflag & CSTOPB) != 0, c.twoStop);
    // Only CMSPAR is compared, since the pty drops the parity enable bit whatever was asked.
    EXPECT_EQ(t.c_cflag & CMSPAR, c.parity & CMSPAR);
  }
  // A zero divisor leaves the speed alone (speed 0 would mean hang up).
  line->SetSettings({0, 8, 'N', 1});
  termios t;
  ASSERT_EQ(tcgetattr(master, &t), 0);
  // 19200 is what the last row of kFramings left behind, so a row added after it changes the value
  // expected here.
  EXPECT_EQ(cfgetospeed(&t), speed_t(B19200));
}

TEST_F(TtyLineTest, APtyHasNoModemLinesSoTheyShowUp) {
  line->SetOutputs(true, true);
  // A pty has no modem control lines to act on; these calls must simply not disturb the inputs
  // read below.
  line->SetBreak(true);
  line->SetBreak(false);
  pc::ModemInputs in = line->Inputs();
  EXPECT_TRUE(in.dcd);
  EXPECT_TRUE(in.cts);
  EXPECT_TRUE(in.dsr);
}

TEST_F(TtyLineTest, CarriesRawBytes) {
  EXPECT_EQ(Send(line.get(), "x\ny"), 3u);
  EXPECT_EQ(ReadFd(master, 3), "x\ny");
  // In a terminal's usual line mode, CR would become a newline and 0x7F would erase a character.
  WriteAll(master, "\r\x7f");
  EXPECT_EQ(ReceiveN(line.get(), 2), "\r\x7f");
}

TEST(TtySpeeds, NearestStandardSpeed) {
  EXPECT_EQ(host::TtyLine::NearestSpeed(110), speed_t(B110));
  EXPECT_EQ(host::TtyLine::NearestSpeed(38400), speed_t(B38400));
  EXPECT_EQ(host::TtyLine::NearestSpeed(1), speed_t(B50));
  // 56000 is 1600 away from 57600 but 17600 from 38400. The rates 1 and 1000000 lie outside the
  // range and land on its ends, 50 and 230400.
  EXPECT_EQ(host::TtyLine::NearestSpeed(56000), speed_t(B57600));
  EXPECT_EQ(host::TtyLine::NearestSpeed(1000000), speed_t(B230400));
}

// --- stdio, over pipes ---

TEST(StdioLine, RtsLowLeavesTheInputInThePipe) {
  int in[2], out[2];
  ASSERT_EQ(pipe(in), 0);
  ASSERT_EQ(pipe(out), 0);
  {
    // The inner block ends the line's life before the pipes it uses are closed.
    host::StdioLine line(in[0], out[1]);
    line.SetOutputs(true, true);
    line.SetOutputs(true, false);
    WriteAll(in[1], "held");
    for (int p = 0; p < 20; ++p) {
      line.Pump();
      uint8_t b[8];
      EXPECT_EQ(line.Receive(b, sizeof b, nullptr), 0u);
    }
    int pending = 0;
    // FIONREAD counts the bytes still in the pipe. All 4 must be there, which shows the line did
    // not pull them into a buffer of its own.
    ASSERT_EQ(ioctl(in[0], FIONREAD, &pending), 0);
    EXPECT_EQ(pending, 4);
    line.SetOutputs(true, true);
    EXPECT_EQ(ReceiveN(&line, 4), "held");
  }
  close(in[0]);
  close(in[1]);
  close(out[0]);
  close(out[1]);
}

TEST(StdioLine, CarrierUntilEndOfInput) {
  int in[2], out[2];
  ASSERT_EQ(pipe(in), 0);
  ASSERT_EQ(pipe(out), 0);
  {
    host::StdioLine line(in[0], out[1]);
    EXPECT_TRUE(line.Inputs().dcd);
    WriteAll(in[1], "keys");
    EXPECT_EQ(ReceiveN(&line, 4), "keys");
    EXPECT_EQ(Send(&line, "text"), 4u);
    EXPECT_EQ(ReadFd(out[0], 4), "text");
    WriteAll(in[1], "z");
    close(in[1]);
    EXPECT_EQ(ReceiveN(&line, 1), "z");  // the last keys before the end still count
    EXPECT_TRUE(PumpUntil(&line, [&] {
      // Receive is called on every round so that the line can read past the last byte and find the
      // end of input.
      uint8_t b[8];
      line.Receive(b, sizeof b, nullptr);
      return !line.Inputs().dcd;
    }));
  }
  close(in[0]);
  close(out[0]);
  close(out[1]);
}

}  // namespace
