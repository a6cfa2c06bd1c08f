/*
 * Tests the caller, the remote user's end of a connection, against a scripted TCP server, the
 * door's own telnet line and a pty, then its key escapes and its command-line program. The
 * single-threaded tests connect first and accept afterwards, which works because the kernel
 * completes a connection to a listening socket by itself. Tests of the whole program put the
 * server's script in a thread, since the program runs to its end inside one call. Received bytes
 * are checked through the emulated screen, and sent bytes at the server's socket.
 */
#include "host/caller.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "host/lines/open_line.h"
#include "host/lines/pty_line.h"

namespace {

using namespace host::telnet;

// A three-byte telnet negotiation: Cmd(kWill, kEcho) gives FF FB 01.
std::string Cmd(uint8_t verb, uint8_t option) {
  return std::string{char(kIac), char(verb), char(option)};
}

// A tiny server: one listening socket on an ephemeral loopback port.
class Server {
 public:
  // The port stays zero from the initialiser, so the kernel picks a free one and getsockname reads
  // it back. Listening starts here, so a client may connect before Accept is called.
  Server() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd_, 1);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~Server() {
    if (peer >= 0) close(peer);
    close(fd_);
  }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  void Accept() { peer = accept(fd_, nullptr, nullptr); }
  void Write(const std::string& s) {
    // A failed ASSERT only returns from Write; the test itself goes on.
    ASSERT_EQ(write(peer, s.data(), s.size()), ssize_t(s.size()));
  }
  // Reads until n bytes came or end of file (eof tells which).
  std::string Read(size_t n, bool* eof = nullptr) {
    // Each wait lasts at most 5 seconds, and a timeout returns what came so far with eof still
    // false. A read error counts as end of file. The result can be longer than n, because one read
    // takes up to 256 bytes.
    std::string got;
    if (eof) *eof = false;
    while (got.size() < n) {
      pollfd p{peer, POLLIN, 0};
      if (poll(&p, 1, 5000) <= 0) break;
      char buf[256];
      ssize_t k = read(peer, buf, sizeof buf);
      if (k <= 0) {
        if (eof) *eof = true;
        break;
      }
      got.append(buf, size_t(k));
    }
    return got;
  }
  // Public so that a test can hang up by itself; it must then be set back to -1, or the destructor
  // would close the descriptor a second time.
  int peer = -1;

 private:
  int fd_;
  int port_;
};

TEST(Caller, RendersWhatArrivesAndTypesKeys) {
  Server server;
  host::Caller caller;
  std::string err;
  ASSERT_TRUE(caller.Connect(server.Address(), false, &err)) << err;
  server.Accept();
  // C9 CD BB are code page 437 box characters, which the screen reports as Unicode.
  server.Write("\x1b[2J\x1b[1;33mWelcome \xC9\xCD\xBB\r\nName: ");
  ASSERT_TRUE(caller.WaitForText("Name:", 5));
  EXPECT_TRUE(caller.Screen().Contains("Welcome ╔═╗"));
  // Bold yellow: ANSI colour 3 is 6 in a PC attribute, and bold adds 8, giving 0x0E.
  EXPECT_EQ(caller.Screen().AttrAt(0, 0), 0x0E);
  EXPECT_EQ(caller.Screen().CursorRow(), 1);
  // Without telnet, 0xFF is an ordinary byte and must arrive single.
  ASSERT_TRUE(caller.Send("joe\r\xff"));
  EXPECT_EQ(server.Read(5), "joe\r\xff");
  EXPECT_FALSE(caller.PeerClosed());
}

TEST(Caller, GivesUpOnATextThatNeverComes) {
  Server server;
  host::Caller caller;
  std::string err;
  ASSERT_TRUE(caller.Connect(server.Address(), false, &err)) << err;
  server.Accept();
  server.Write("something else");
  EXPECT_FALSE(caller.WaitForText("Password", 0.2));
  // A wait that times out still leaves what arrived on the screen.
  EXPECT_TRUE(caller.Screen().Contains("something else"));
}

TEST(Caller, NoticesTheDoorHangingUp) {
  Server server;
  host::Caller caller;
  std::string err;
  ASSERT_TRUE(caller.Connect(server.Address(), false, &err)) << err;
  server.Accept();
  server.Write("Goodbye!");
  close(server.peer);
  server.peer = -1;
  EXPECT_FALSE(caller.WaitForText("never", 5));
  EXPECT_TRUE(caller.PeerClosed());
  EXPECT_TRUE(caller.Screen().Contains("Goodbye!"));
}

TEST(Caller, HangupClosesTheConnection) {
  Server server;
  host::Caller caller;
  std::string err;
  ASSERT_TRUE(caller.Connect(server.Address(), false, &err)) << err;
  server.Accept();
  caller.Hangup();
  EXPECT_FALSE(caller.Connected());
  bool eof;
  // Nothing was sent, so the read can only end by the close, or by its timeout with eof false.
  server.Read(1, &eof);
  EXPECT_TRUE(eof);
  EXPECT_FALSE(caller.Send("x"));
}

TEST(Caller, RefusedConnectionIsAnError) {
  int port;
  {
    Server gone;
    port = std::stoi(gone.Address().substr(10));
  }
  host::Caller caller;
  std::string err;
  EXPECT_FALSE(caller.Connect("127.0.0.1:" + std::to_string(port), false, &err));
  EXPECT_NE(err.find("cannot connect"), std::string::npos) << err;
  EXPECT_FALSE(caller.Connect("no-port-here", false, &err));
  EXPECT_NE(err.find("HOST:PORT"), std::string::npos) << err;
}

TEST(Caller, TelnetAnswersMinimallyAndEscapesIac) {
  Server server;
  host::Caller caller;
  std::string err;
  ASSERT_TRUE(caller.Connect(server.Address(), true, &err)) << err;
  server.Accept();
  // Two offers the caller accepts, two options it refuses, then data with an escaped 0xFF. The
  // literal is split before B because "\xffB" would be read as one hex escape.
  server.Write(Cmd(kWill, kEcho) + Cmd(kDo, kBinary) + Cmd(kDo, 24) + Cmd(kWill, 99) +
               "A\xff\xff"
               "B" +
               Cmd(kDo, kEcho));
  ASSERT_TRUE(caller.WaitForText("A", 5));
  EXPECT_EQ(caller.Received(),
            "A\xff"
            "B");
  // One answer for each command, in order. The server may echo, but the caller refuses to echo
  // itself, hence DO ECHO first and WONT ECHO last.
  std::string expected =
      Cmd(kDo, kEcho) + Cmd(kWill, kBinary) + Cmd(kWont, 24) + Cmd(kDont, 99) + Cmd(kWont, kEcho);
  EXPECT_EQ(server.Read(expected.size()), expected);
  // A data byte of 0xFF is doubled on the wire, so two keys make three bytes.
  ASSERT_TRUE(caller.Send("\xff\r"));
  EXPECT_EQ(server.Read(3), "\xff\xff\r");
}

// The caller against the door's own telnet line: both ends of the real thing.
TEST(Caller, TalksToTheDoorsTelnetLine) {
  std::string err;
  // Port 0 lets the system choose; ListeningPort tells which it was.
  pc::Line* line = host::OpenLine("tcp-listen:127.0.0.1:0,telnet", &err);
  ASSERT_NE(line, nullptr) << err;
  host::Caller caller;
  ASSERT_TRUE(caller.Connect("127.0.0.1:" + std::to_string(host::ListeningPort(line)), true, &err))
      << err;
  // One deadline shared by all the loops below. The line accepts the caller and raises carrier
  // only while it is pumped.
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!line->Inputs().dcd && std::chrono::steady_clock::now() < end) line->Pump();
  ASSERT_TRUE(line->Inputs().dcd);
  const uint8_t text[] = {0x1b, '[', '3', '1', 'm', 0xDA, 0xC4, 0xBF, 0xFF, 'O', 'K'};
  // The count is of data bytes, without the extra byte that escapes 0xFF.
  EXPECT_EQ(line->Transmit(text, sizeof text), sizeof text);
  ASSERT_TRUE(caller.WaitForText("OK", 5));
  EXPECT_TRUE(caller.Screen().Contains("┌─┐"));
  EXPECT_EQ(caller.Screen().AttrAt(0, 0), 0x04);
  ASSERT_TRUE(caller.Send("y\r"));
  std::string keys;
  // Both ends live in this thread, so each turn has to serve the line and then the caller.
  while (keys.size() < 2 && std::chrono::steady_clock::now() < end) {
    line->Pump();
    uint8_t buf[16];
    size_t n = line->Receive(buf, sizeof buf, nullptr);
    keys.append(reinterpret_cast<char*>(buf), n);
    caller.Poll(1);
  }
  EXPECT_EQ(keys, "y\r");
  caller.Poll(50);
  // Echo ends up on at the door's side only, as seen from the caller.
  EXPECT_TRUE(caller.Telnet()->RemoteEnabled(kEcho));
  EXPECT_FALSE(caller.Telnet()->LocalEnabled(kEcho));
  caller.Hangup();
  while (line->Inputs().dcd && std::chrono::steady_clock::now() < end) line->Pump();
  EXPECT_FALSE(line->Inputs().dcd);
  host::CloseLine(line);
}

TEST(Caller, ReachesADoorOnItsPty) {
  std::string err;
  auto line = host::PtyLine::Open(&err, true);
  ASSERT_NE(line, nullptr) << err;
  host::Caller caller;
  ASSERT_TRUE(caller.OpenPty(line->SlaveName(), false, &err)) << err;
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!line->Inputs().dcd && std::chrono::steady_clock::now() < end) line->Pump();
  // 0xB2 is the dark shade block in code page 437.
  const uint8_t hi[] = {'H', 'i', 0xB2};
  EXPECT_EQ(line->Transmit(hi, 3), 3u);
  EXPECT_TRUE(caller.WaitForText("Hi▓", 5));
  // Destroying the line closes its end of the pty, which the caller must notice as a close.
  line.reset();  // the door goes away
  EXPECT_TRUE(caller.WaitForClose(5));
}

// The expected bytes are a std::string because one case holds a NUL, which a plain literal would
// lose.
struct KeyCase {
  const char* text;
  std::string bytes;
};

TEST(ParseKeys, Escapes) {
  // Backslashes are doubled for C++, so ParseKeys itself sees four characters in \x41 and makes
  // one byte of them.
  const KeyCase cases[] = {
      {"abc", "abc"},
      {"\\r\\n", "\r\n"},
      {"\\e[A", "\x1b[A"},
      {"\\x41\\xff", "A\xff"},
      {"\\\\", "\\"},
      {"\\t", "\t"},
      {"\\x00", std::string(1, '\0')},
  };
  for (const auto& c : cases) {
    std::string bytes, err;
    EXPECT_TRUE(host::ParseKeys(c.text, &bytes, &err)) << c.text;
    EXPECT_EQ(bytes, c.bytes) << c.text;
  }
  // A backslash with nothing after it, one hex digit instead of two, digits that are not hex, and
  // an unknown letter.
  for (const char* bad : {"\\", "\\x4", "\\xZZ", "\\q"}) {
    std::string bytes, err;
    EXPECT_FALSE(host::ParseKeys(bad, &bytes, &err)) << bad;
    EXPECT_FALSE(err.empty());
  }
}

// --- the program ---

struct CallerRun {
  // The tests expect 0 for a finished script, 1 for a timeout and 2 for a connection or usage
  // error.
  int status;
  std::string out, err;
};

// Takes its own copy of the arguments, since argv needs writable strings and a program name in
// front. The pointers are taken after the insert, which would move the strings.
CallerRun RunCaller(std::vector<std::string> args) {
  args.insert(args.begin(), "caller");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  char *outBuf = nullptr, *errBuf = nullptr;
  size_t outLen = 0, errLen = 0;
  FILE* out = open_memstream(&outBuf, &outLen);
  FILE* err = open_memstream(&errBuf, &errLen);
  CallerRun r;
  r.status = host::RunCaller(int(args.size()), argv.data(), out, err);
  // The memory streams' buffers and lengths are final only after fclose; the buffers are then ours
  // to free.
  fclose(out);
  fclose(err);
  r.out.assign(outBuf, outLen);
  r.err.assign(errBuf, errLen);
  free(outBuf);
  free(errBuf);
  return r;
}

TEST(CallerProgram, RunsItsScriptAndDumpsTheScreen) {
  Server server;
  std::thread door([&] {
    server.Accept();
    server.Write("Login: ");
    // Four bytes are "ann" and its CR, which substr drops from the greeting.
    std::string name = server.Read(4);
    server.Write("\r\nHello " + name.substr(0, 3) + "\r\n\x1b[1;32mReady");
    server.Read(2);  // the keys after "Ready"
    server.Write("\r\nBye");
  });
  std::string dump = "/tmp/caller-dump-" + std::to_string(getpid());
  CallerRun r =
      RunCaller({"--connect", server.Address(), "--keys-after-text", "Login:", "ann\\r",
                 "--keys-after-text", "Ready", "q\\r", "--wait-text", "Bye", "--dump", dump});
  door.join();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("Hello ann\n"), std::string::npos) << r.out;
  std::ifstream f(dump);
  std::vector<std::string> lines;
  for (std::string l; std::getline(f, l);) lines.push_back(l);
  ASSERT_EQ(lines.size(), 51u);
  EXPECT_EQ(lines[2].substr(0, 5), "Ready");
  EXPECT_EQ(lines[25], "--");
  EXPECT_EQ(lines[28].substr(0, 2), "0A");  // bold green
  unlink(dump.c_str());
}

TEST(CallerProgram, TimeoutPrintsTheScreenAnyway) {
  Server server;
  std::thread door([&] {
    server.Accept();
    server.Write("Menu");
    server.Read(1);  // until the caller leaves
  });
  CallerRun r =
      RunCaller({"--connect", server.Address(), "--wait-text", "Never", "--timeout", "0.3"});
  door.join();
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("Menu"), std::string::npos);
  EXPECT_NE(r.err.find("timed out"), std::string::npos) << r.err;
}

TEST(CallerProgram, HangsUpWhenAsked) {
  Server server;
  bool eof = false;
  std::thread door([&] {
    server.Accept();
    server.Write("Press a key");
    // Asks for more than will ever come, so that the read goes on until the hangup.
    server.Read(100, &eof);
  });
  CallerRun r = RunCaller({"--connect", server.Address(), "--hangup-after-text", "key", "--quiet"});
  // The thread writes eof, so it may be read only after the join.
  door.join();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(eof);
  EXPECT_EQ(r.out, "");
}

TEST(CallerProgram, ConnectionAndUsageErrors) {
  int port;
  {
    Server gone;
    port = std::stoi(gone.Address().substr(10));
  }
  CallerRun r = RunCaller({"--connect", "127.0.0.1:" + std::to_string(port)});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("cannot connect"), std::string::npos) << r.err;
  // No place to connect to, then an unknown option, a bad key escape and a pty that does not
  // exist.
  EXPECT_EQ(RunCaller({"--keys", "x"}).status, 2);
  EXPECT_EQ(RunCaller({"--connect", "127.0.0.1:1", "--bogus"}).status, 2);
  EXPECT_EQ(RunCaller({"--connect", "127.0.0.1:1", "--keys", "\\q"}).status, 2);
  EXPECT_EQ(RunCaller({"--pty", "/nonexistent/pts/9"}).status, 2);
}

}  // namespace
