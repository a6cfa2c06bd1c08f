// ,auto: the caller's terminal asked over a real socket, its answers already waiting or
// never coming, with and without telnet.
#include "host/lines/charset_probe.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "host/lines/open_line.h"
#include "host/lines/telnet.h"
#include "tests/support/case_names.h"

namespace {

using namespace host::telnet;
using testsupport::PrintTo;

// Frames body as IAC SB option ... IAC SE. The body goes in as it stands: a byte equal to IAC
// would not be doubled, so callers must pass bodies without one.
std::string Sub(uint8_t option, const std::string& body) {
  return std::string{char(kIac), char(kSb), char(option)} + body +
         std::string{char(kIac), char(kSe)};
}
std::string Cmd(uint8_t verb, uint8_t option) {
  return std::string{char(kIac), char(verb), char(option)};
}

// All the peer has been sent so far.
std::string Drain(int fd) {
  // MSG_DONTWAIT ends the loop as soon as nothing is queued, so only bytes already sent are seen.
  // They are also consumed: a second call returns just what was sent after the first.
  std::string got;
  char buf[512];
  ssize_t n;
  while ((n = recv(fd, buf, sizeof buf, MSG_DONTWAIT)) > 0) got.append(buf, size_t(n));
  return got;
}

// What the door reads from the line once the probe is over.
std::string DoorReads(pc::Line* line) {
  std::string got;
  // An empty read does not end the loop, since bytes may still be on their way. Each one costs a 2
  // ms sleep (poll with no descriptors), so a quiet line takes about 100 ms.
  for (int i = 0; i < 50; ++i) {
    line->Pump();
    uint8_t buf[64];
    size_t n = line->Receive(buf, sizeof buf, nullptr);
    got.append(reinterpret_cast<char*>(buf), n);
    if (n == 0) poll(nullptr, 0, 2);
  }
  return got;
}

struct CursorCase {
  const char* name;
  std::string text;
  bool found;
  size_t at, length;
  int column;
};

class CursorReport : public ::testing::TestWithParam<CursorCase> {};

TEST_P(CursorReport, IsFoundAmongOtherBytes) {
  const CursorCase& c = GetParam();
  // Start values that no case expects, so an output left unset on success fails the checks below.
  size_t at = 99, length = 99;
  int column = -1;
  ASSERT_EQ(host::FindCursorReport(c.text, &at, &length, &column), c.found);
  // The zeros in the rows without a report are fillers and are not compared.
  if (!c.found) return;
  EXPECT_EQ(at, c.at);
  EXPECT_EQ(length, c.length);
  EXPECT_EQ(column, c.column);
}

// Offsets count from the start of the text: in "ab", ESC [ A, ESC [1;13R, "c" the report's ESC is
// byte 5, and its 7 bytes run through the R. ESC [1;5C has two numbers like a report but ends in
// C, so it must not match.
INSTANTIATE_TEST_SUITE_P(
    Texts, CursorReport,
    ::testing::Values(CursorCase{"Alone", "\x1b[24;2R", true, 0, 7, 2},
                      CursorCase{"AfterKeysAndAnArrow", "ab\x1b[A\x1b[1;13Rc", true, 5, 7, 13},
                      CursorCase{"NotYetWhole", "x\x1b[3;2", false, 0, 0, 0},
                      CursorCase{"ArrowKeysOnly", "\x1b[A\x1b[1;5C", false, 0, 0, 0},
                      CursorCase{"NoRow", "\x1b[;2R", false, 0, 0, 0},
                      CursorCase{"EscapeAtTheEnd", "k\x1b", false, 0, 0, 0}),
    [](const auto& i) { return std::string(i.param.name); });

// A socket pair stands for the connection: sv[0] is the door's end, sv[1] the terminal's. Tests
// write the terminal's bytes before probing, so no second thread is needed.
class Probe : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0); }
  void TearDown() override {
    // The line works on sv[0], so it is closed while that descriptor is still open. It is null if
    // a test never opened one.
    if (line) host::CloseLine(line);
    close(sv[0]);
    close(sv[1]);
  }
  // The door's line on one end, with the terminal's bytes already waiting at it.
  host::AutoCharsetLine* Open(const std::string& options, const std::string& terminalSends) {
    std::string err;
    line = host::OpenLine("fd:" + std::to_string(sv[0]) + options, &err);
    // EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and cannot
    // be used in a function that returns one. Callers check the result for null instead.
    EXPECT_NE(line, nullptr) << err;
    if (!terminalSends.empty()) {
      EXPECT_EQ(write(sv[1], terminalSends.data(), terminalSends.size()),
                ssize_t(terminalSends.size()));
    }
    // The result and the member line are the same object; only line is closed, in TearDown.
    auto* a = dynamic_cast<host::AutoCharsetLine*>(line);
    EXPECT_NE(a, nullptr);
    return a;
  }
  int sv[2];
  pc::Line* line = nullptr;
};

struct AnswerCase {
  const char* name;
  std::string terminalSends;
  bool utf8;
  std::string how;
  std::string doorGets;  // keys typed during the probe, as the door reads them
};

// The parameter comes in through WithParamInterface because Probe is already a ::testing::Test;
// TestWithParam would add a second one.
class ProbeAnswer : public Probe, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(ProbeAnswer, DecidesAndKeepsTheKeys) {
  const AnswerCase& c = GetParam();
  host::AutoCharsetLine* a = Open(",auto", c.terminalSends);
  ASSERT_NE(a, nullptr);
  std::string found = a->Probe();
  EXPECT_EQ(a->Utf8(), c.utf8) << found;
  EXPECT_NE(found.find(c.how), std::string::npos) << found;
  std::string wire = Drain(sv[1]);
  // CR, the two bytes of é and the four of ESC [6n make 7. A UTF-8 terminal draws one character
  // and reports column 2; a CP437 terminal draws two and reports column 3. Only the start is
  // compared, since a probe without an answer sends more afterwards.
  EXPECT_EQ(wire.substr(0, 7), "\r\xC3\xA9\x1b[6n") << "column 1, é, where is the cursor";
  // The door's own bytes after it: converted or not as found.
  const uint8_t box[] = {0xC9, 0xCD};
  // This send must come before DoorReads, because keys typed during the probe are held back until
  // the door transmits. The count returned is of the door's own bytes, 2 even when each becomes
  // three bytes of UTF-8 on the wire.
  ASSERT_EQ(line->Transmit(box, 2), 2u);
  line->Pump();
  std::string after = Drain(sv[1]);
  EXPECT_EQ(after, c.utf8 ? "╔═" : std::string("\xC9\xCD"));
  EXPECT_EQ(DoorReads(line), c.doorGets);
}

// Keys typed meanwhile wait for the door's port to be open, which it is once the door
// sends; a UART that took them earlier would lose them to the driver's start.
TEST_F(Probe, KeysWaitUntilTheDoorSpeaks) {
  host::AutoCharsetLine* a = Open(",auto", "k\x1b[2;2R");
  ASSERT_NE(a, nullptr);
  a->Probe();
  EXPECT_FALSE(line->MayHaveInput());
  uint8_t buf[8];
  EXPECT_EQ(line->Receive(buf, sizeof buf, nullptr), 0u);
  ASSERT_EQ(line->Transmit(reinterpret_cast<const uint8_t*>("."), 1), 1u);
  EXPECT_TRUE(line->MayHaveInput());
  // Only the key comes through: the cursor report was taken out by the probe.
  EXPECT_EQ(DoorReads(line), "k");
}

// The rows with keys check that the report is cut out and the rest is joined in order: "ab",
// report, "c" reaches the door as "abc". Keys alone do not count as an answer, so "xy" ends as
// CP437 by timeout with both keys kept.
INSTANTIATE_TEST_SUITE_P(
    Terminals, ProbeAnswer,
    ::testing::Values(
        AnswerCase{"Utf8", "\x1b[7;2R", true, "UTF-8 (the cursor moved 1 column", ""},
        AnswerCase{"Cp437", "\x1b[7;3R", false, "CP437 (the cursor moved 2 columns", ""},
        AnswerCase{"KeysAroundTheAnswer", "ab\x1b[1;2Rc", true, "UTF-8", "abc"},
        // A key typed in UTF-8 before the answer is one CP437 key to the door.
        AnswerCase{"Utf8KeyBeforeTheAnswer", "\xC3\xA9\x1b[1;2R", true, "UTF-8", "\x82"},
        AnswerCase{"Silent", "", false, "CP437 (no answer to the cursor position request in", ""},
        AnswerCase{"SilentButTyping", "xy", false, "no answer", "xy"}),
    [](const auto& i) { return std::string(i.param.name); });

TEST_F(Probe, ASilentTerminalIsWaitedForTheGivenTimeAndTheProbeIsWipedOut) {
  host::AutoCharsetLine* a = Open(",auto", "");
  ASSERT_NE(a, nullptr);
  std::string found = a->Probe(300);
  EXPECT_NE(found.find("in 300 ms"), std::string::npos) << found;
  // The whole output is compared here: after the request come a CR, spaces over whatever the probe
  // drew, and a CR back to column 1.
  EXPECT_EQ(Drain(sv[1]), std::string("\r\xC3\xA9\x1b[6n") + "\r            \r");
  EXPECT_EQ(a->Probe(), "") << "asked once only";
}

TEST_F(Probe, NoCallerNothingAsked) {
  close(sv[1]);
  // Puts a valid descriptor back in sv[1] for TearDown to close. It is read-only, so Open must be
  // given nothing to send.
  sv[1] = open("/dev/null", O_RDONLY);
  host::AutoCharsetLine* a = Open(",auto", "");
  ASSERT_NE(a, nullptr);
  // Lets the line meet the closed end before the probe is asked for.
  line->Pump();
  EXPECT_EQ(a->Probe(), "");
  EXPECT_FALSE(a->Utf8());
}

struct TelnetCase {
  const char* name;
  std::string clientSends;
  bool utf8;
  std::string answer;  // what the door must have said back, somewhere in its bytes
  bool cursorAsked;
  std::string found;
};

class ProbeTelnet : public Probe, public ::testing::WithParamInterface<TelnetCase> {};

TEST_P(ProbeTelnet, TakesTheCharsetTheClientAgrees) {
  const TelnetCase& c = GetParam();
  host::AutoCharsetLine* a = Open(",telnet,auto", c.clientSends);
  ASSERT_NE(a, nullptr);
  std::string found = a->Probe();
  EXPECT_EQ(a->Utf8(), c.utf8) << found;
  // Drained after the probe, so it holds the negotiation and any cursor request together; the
  // searches below do not depend on their order.
  std::string wire = Drain(sv[1]);
  EXPECT_NE(wire.find(Cmd(kWill, kCharset)), std::string::npos) << "the door offers CHARSET";
  EXPECT_NE(wire.find(Cmd(kDo, kTerminalType)), std::string::npos);
  EXPECT_NE(wire.find(Cmd(kDo, kWindowSize)), std::string::npos);
  if (!c.answer.empty()) {
    EXPECT_NE(wire.find(c.answer), std::string::npos);
  }
  // Checked both ways: once CHARSET has settled the matter, the cursor request must not be sent at
  // all.
  EXPECT_EQ(wire.find("\x1b[6n") != std::string::npos, c.cursorAsked);
  EXPECT_NE(found.find(c.found), std::string::npos) << found;
}

const std::string kRequest(1, char(kCharsetRequest));
const std::string kAccepted(1, char(kCharsetAccepted));

// In a request, the character before the first name is the separator, ';' or a space here. "
// ISO-8859-1 IBM437 UTF-8" gives CP437: the first name is unknown and IBM437 stands before UTF-8.
// The accepted name is echoed in the client's spelling, "utf-8" included. The window size is two
// 16-bit numbers, high byte first: 00 84 is 132 and 00 2B is 43; its string needs the explicit
// length 4 because it starts with a zero byte.
INSTANTIATE_TEST_SUITE_P(
    Clients, ProbeTelnet,
    ::testing::Values(
        // The client offers and asks: its first choice we know is taken.
        TelnetCase{"ClientAsksUtf8First",
                   Cmd(kWill, kCharset) + Sub(kCharset, kRequest + ";UTF-8;IBM437"), true,
                   Sub(kCharset, kAccepted + "UTF-8"), false,
                   "UTF-8 (agreed through telnet CHARSET)"},
        TelnetCase{"ClientAsksIbm437First",
                   Cmd(kWill, kCharset) + Sub(kCharset, kRequest + " ISO-8859-1 IBM437 UTF-8"),
                   false, Sub(kCharset, kAccepted + "IBM437"), false,
                   "CP437 (agreed through telnet CHARSET)"},
        TelnetCase{"ClientAsksWithATable",
                   Cmd(kWill, kCharset) + Sub(kCharset, kRequest + "[TTABLE]\x01;utf-8"), true,
                   Sub(kCharset, kAccepted + "utf-8"), false, "UTF-8"},
        // The client lets the door ask, and picks UTF-8 from the door's list.
        TelnetCase{"ClientAnswersTheDoorsRequest",
                   Cmd(kDo, kCharset) + Sub(kCharset, kAccepted + "UTF-8"), true,
                   Sub(kCharset, kRequest + ";UTF-8;IBM437"), false, "UTF-8 (agreed"},
        // None it knows: refused, and the terminal is asked instead.
        TelnetCase{"ClientOffersOnlyLatin1",
                   Cmd(kWill, kCharset) + Sub(kCharset, kRequest + ";ISO-8859-1") + "\x1b[1;2R",
                   true, Sub(kCharset, std::string(1, char(kCharsetRejected))), true,
                   "UTF-8 (the cursor moved 1 column"},
        TelnetCase{"ClientWithoutCharset",
                   Cmd(kDont, kCharset) + Cmd(kWill, kTerminalType) +
                       Sub(kTerminalType, std::string(1, char(kTtypeIs)) + "XTERM-256COLOR") +
                       Cmd(kWill, kWindowSize) +
                       Sub(kWindowSize, std::string("\x00\x84\x00\x2b", 4)) + "\x1b[9;3R",
                   false, Sub(kTerminalType, std::string(1, char(kTtypeSend))), true,
                   "CP437 (the cursor moved 2 columns for a character of two bytes), terminal "
                   "type XTERM-256COLOR, window 132x43"}),
    [](const auto& i) { return std::string(i.param.name); });

TEST(AutoOption, RefusedWithUtf8OrAModem) {
  std::string err;
  EXPECT_EQ(host::OpenLine("none,auto,utf8", &err), nullptr);
  EXPECT_NE(err.find("',auto'"), std::string::npos) << err;
  EXPECT_EQ(host::OpenLine("modem:none,auto", &err), nullptr);
  EXPECT_NE(err.find("modem"), std::string::npos) << err;
  // Port 0 lets the system pick a free port, so the test cannot collide with another listener. The
  // capitals check that option names are matched without regard to case.
  pc::Line* line = host::OpenLine("tcp-listen:127.0.0.1:0,telnet,AUTO", &err);
  ASSERT_NE(line, nullptr) << err;
  EXPECT_GT(host::ListeningPort(line), 0) << "found under the probe";
  host::CloseLine(line);
}

}  // namespace
