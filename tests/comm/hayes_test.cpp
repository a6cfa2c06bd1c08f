// The Hayes command services over the UART driver against the virtual modem, with a
// scripted line as the far end of the modem's calls.
#include "comm/hayes.h"

#include <gtest/gtest.h>

#include "pc/hayes_modem.h"
#include "tests/support/case_names.h"
#include "tests/support/serial_machine.h"

namespace {

using namespace velkan;
using serial_test::kCom1;
using serial_test::PumpUntil;
using serial_test::SerialMachine;
using serial_test::Settle;

// The modem, keeping every byte the port sent it with the time it came.
class TimedModem : public pc::HayesModem {
 public:
  using HayesModem::HayesModem;
  // The two times serve different checks: micros gives the gap between neighbouring bytes, while
  // tick is compared with delays that are counted in BIOS ticks.
  struct Byte {
    uint8_t value;
    int64_t micros;
    int32_t tick;
  };
  // Passes the bytes on first and records just the n that the modem accepted, so a refused byte is
  // not logged as received. The times are read after that call.
  size_t Transmit(const uint8_t* buf, size_t len) override {
    size_t n = HayesModem::Transmit(buf, len);
    for (size_t i = 0; i < n; ++i)
      received.push_back({buf[i], pc::ClockMicros(), pc::TicksSinceMidnight()});
    return n;
  }
  std::string Text() const {
    std::string s;
    for (const auto& b : received) s += char(b.value);
    return s;
  }
  std::vector<Byte> received;
};

// The far end of a call: counts the modem's hang-ups, and can echo what it gets.
class FarEnd : public pc::ScriptedLine {
 public:
  // Counts falling edges of DTR. The comparison has to come before the base call, which takes over
  // the new level; a second call with DTR already low adds nothing.
  void SetOutputs(bool dtr, bool rts) override {
    if (Dtr() && !dtr) ++hangUps;
    ScriptedLine::SetOutputs(dtr, rts);
  }
  // With echo on, the accepted bytes are queued straight back as input for the modem, as a remote
  // system that echoes its caller would do.
  size_t Transmit(const uint8_t* buf, size_t len) override {
    size_t n = ScriptedLine::Transmit(buf, len);
    if (echo) QueueRx(std::vector<uint8_t>(buf, buf + n));
    return n;
  }
  std::string Sent() const {
    const auto& t = Transmitted();
    return std::string(t.begin(), t.end());
  }
  int hangUps = 0;
  bool echo = false;
};

// Codes handed to the port's error procedure, in order of arrival. It is a global because
// KeepReport is a plain function with no fixture to reach, and it outlives a test, so SetUp
// empties it.
std::vector<uint16_t> reported;
void KeepReport(pc::FarPtr, uint16_t& code) {
  reported.push_back(code);
}

// A PC UART runs at 115200 divided by the divisor, so 48 gives 2400. The bare divisors in the
// numeric cases work the same way: 96 is 1200 and 192 is 600.
constexpr uint16_t kDivisor115200 = 1, kDivisor2400 = 48;

class HayesTest : public SerialMachine {
 protected:
  void SetUp() override {
    SerialMachine::SetUp();
    // Slower than the serial machine's usual clock: the guard times are a second of
    // machine time, the gaps between escape characters must stay below that and the
    // modem's OK must come inside the kit's guard wait even when the host is busy.
    pc::DateTime start;
    // Tick differences are taken from a count that restarts at midnight; a start at ten in the
    // morning keeps that restart out of the tests.
    start.year = 2024;
    start.hour = 10;
    pc::StartClockAt(start, 5.0);
    InitHayesCommands();
    reported.clear();
  }
  // Takes things down in the reverse order of use: the port is closed while its UART still exists,
  // and the UART goes before the modem it points to. A test that never opened the port skips the
  // close.
  void TearDown() override {
    if (!port.IsNil()) ClosePort(port);
    FreeModemState(state);
    pc::DestroyUart(uart);
    modem.reset();
    SerialMachine::TearDown();
  }

  // Builds the chain from the far end through modem and UART to the port, then the modem state on
  // top. The UART must exist before OpenPort looks for it. 0x03 in the line control register means
  // 8 data bits, no parity and one stop bit. The error procedure is set last, so reported holds
  // nothing from the set-up.
  void Start(uint16_t divisor = kDivisor115200) {
    auto line = std::make_unique<FarEnd>();
    // The raw pointer is taken before the move hands the line to the modem. From then on far is
    // borrowed and is valid just as long as the modem lives.
    far = line.get();
    modem = std::make_unique<TimedModem>(std::move(line), nullptr);
    uart = pc::CreateUart(pc::UartModel::u16550a, kCom1, pc::PicIrqLine(4), modem.get());
    ProgramLine(kCom1, divisor, 0x03);
    OpenPort(port, 0, 512, 512);
    ASSERT_EQ(LastPortError, 0);
    SetModemLines(port, true, true);
    CreateModemState(state, port);
    ASSERT_EQ(LastPortError, 0);
    SetPortErrorProc(port, KeepReport, pc::kNil);
  }

  // Looks the record up through the far pointer at each use; it needs the state that Start
  // creates.
  ModemState& M() { return *ModemRec(state); }

  // A command typed out, its answer read.
  void Command(const std::string& text) {
    // The check wants 0, so this helper suits commands answered with OK. Answer or dial would fail
    // here, since a connection leaves errModemConnect in LastPortError.
    SendAndAwait(state, rt::CountedString(text + "\r"));
    ASSERT_EQ(LastPortError, 0) << text;
  }

  // A caller on the far end, answered at the first ring.
  void Call() {
    // S0=1 makes the modem answer after one ring, and raising DCD on the far end stands for the
    // incoming call. RING and CONNECT are two responses, so two reads are needed. The limit of 364
    // ticks is about 20 seconds at 18.2 ticks a second.
    Command("ATS0=1");
    far->SetDcd(true);
    ReadModemResponse(state, 364);
    ASSERT_EQ(LastPortError, errModemRing);
    ReadModemResponse(state, 364);
    ASSERT_EQ(LastPortError, errModemConnect);
  }

  // Adds no pauses of its own, so the spacing between two calls is up to the test. The escape
  // tests depend on this.
  void Send(const std::string& text) {
    for (char c : text) PutByte(port, uint8_t(c));
  }
  // Searches everything the far end has received since Start, not just the latest bytes. A text
  // sent earlier in the test would match too, which is why some tests look for joined pieces such
  // as "hello+++".
  bool FarGot(const std::string& text) {
    return PumpUntil([&] { return far->Sent().find(text) != std::string::npos; });
  }
  // The marker is a counted string: a length byte and the characters, with no closing zero.
  void SetMarker(const char* text) {
    M().errorCorrectionMarker.len = uint8_t(std::strlen(text));
    std::memcpy(M().errorCorrectionMarker.data, text, std::strlen(text));
  }

  FarEnd* far = nullptr;
  std::unique_ptr<TimedModem> modem;
  pc::Uart* uart = nullptr;
  ComPort port;
  pc::FarPtr state;
};

TEST_F(HayesTest, HangUpCommandGoesOutPacedAfterTheCommandDelay) {
  Start();
  int32_t before = pc::TicksSinceMidnight();
  // The number is appended to the command, so 0 gives ATH0. Elsewhere -1 leaves it out, as in ATD.
  SendModemCommand(state, hayesHangUp, 0);
  EXPECT_EQ(LastPortError, 0);
  EXPECT_EQ(M().lastResponse.Std(), "OK");
  EXPECT_TRUE(M().verboseResponses);
  ASSERT_EQ(modem->Text(), "ATH0\r");
  // Two ticks is the starting value of commandDelay, measured here from before the call to the
  // first byte's arrival.
  EXPECT_GE(modem->received[0].tick - before, 2);
  // ATH0 and its carriage return are five bytes, so four gaps are checked, each at least 9.9
  // milliseconds.
  for (size_t i = 1; i < modem->received.size(); ++i)
    EXPECT_GE(modem->received[i].micros - modem->received[i - 1].micros, 9900) << i;
  EXPECT_EQ(+M().commandFlags, 0);
}

TEST_F(HayesTest, AnOrdinaryCommandWaitsTheShortTimeout) {
  Start();
  // Without this the helper would wait for an answer to ATQ1 and fail on the timeout. It is
  // switched back on so that the next command does run into it.
  M().waitForResponse = false;  // a quiet modem does not answer this either
  Command("ATQ1");
  M().waitForResponse = true;
  int32_t before = pc::TicksSinceMidnight();
  SendModemCommand(state, hayesHangUp, 0);
  int32_t waited = pc::TicksSinceMidnight() - before;
  EXPECT_EQ(LastPortError, errTimedOut + errReported);
  // The bounds are the two starting timeouts: at least the short one of 182 ticks, about 10
  // seconds, and less than the long one of 1092, about a minute.
  EXPECT_GE(waited, 182);
  EXPECT_LT(waited, 1092);
}

TEST_F(HayesTest, DialWaitsTheLongTimeout) {
  Start();
  // The modem gives up on a carrier after 15 seconds, well past the short wait.
  Command("ATS7=15");
  // 15 seconds are about 273 ticks, which lies between the short timeout of 182 and the long one
  // of 1092. With the short wait the result would be a timeout and not NO CARRIER.
  int32_t before = pc::TicksSinceMidnight();
  SendModemCommand(state, hayesDialCommand, -1);
  EXPECT_EQ(LastPortError, errModemNoCarrier + errReported);
  EXPECT_GT(pc::TicksSinceMidnight() - before, 182);
  EXPECT_NE(modem->Text().find("ATD\r"), std::string::npos);
}

TEST_F(HayesTest, AnIdentifierNotInTheTableSendsNothing) {
  Start();
  SendModemCommand(state, 18, 0);
  EXPECT_EQ(LastPortError, errNoSuchCommand);
  // Gives a byte sent by mistake time to reach the modem; checked at once, the empty list would
  // prove little.
  Settle(50);
  EXPECT_TRUE(modem->received.empty());
}

TEST_F(HayesTest, TheEchoIsSkippedInBothForms) {
  Start();
  Command("ATE1V0");
  // V0 turns the answer into a number, here 0 for OK. The flag follows the form of the answers and
  // is true again after the worded OK to ATZ.
  EXPECT_FALSE(M().verboseResponses);
  EXPECT_EQ(+M().lastNumericCode, 0);
  EXPECT_NE(M().commandText.Std(), "ATE1V0\r") << "the echo was read past";
  SendModemCommand(state, hayesReset, -1);  // ATZ: back to words, echo on
  EXPECT_EQ(LastPortError, 0);
  EXPECT_TRUE(M().verboseResponses);
  EXPECT_EQ(M().lastResponse.Std(), "OK");
}
using testsupport::PrintTo;

// One connection: the divisor sets the port's rate, resultLevel goes out with command 15, and the
// rest is what the connect code must leave behind. A speed of 0 means that none was learned.
struct NumericCase {
  const char* name;
  uint16_t divisor;
  int resultLevel;
  int16_t code;
  uint16_t lastPortError;
  int32_t speed;
};

class HayesNumericTest : public HayesTest, public ::testing::WithParamInterface<NumericCase> {};

// Switches to numeric answers before the result level is set, then takes a call by hand, since the
// Call helper insists on errModemConnect and one case ends differently.
TEST_P(HayesNumericTest, ConnectCodeGivesKindAndSpeed) {
  const NumericCase& c = GetParam();
  Start(c.divisor);
  SendModemCommand(state, hayesVerbose, 0);
  ASSERT_EQ(LastPortError, 0);
  EXPECT_FALSE(M().verboseResponses);
  SendModemCommand(state, 15, c.resultLevel);
  ASSERT_EQ(LastPortError, 0);
  Command("ATS0=1");
  far->SetDcd(true);
  ReadModemResponse(state, 364);
  ASSERT_EQ(LastPortError, errModemRing);
  EXPECT_EQ(+M().lastNumericCode, 2);
  // Leaves the list to the connect read alone, so that the comparison below can ask for exactly
  // one entry.
  reported.clear();
  ReadModemResponse(state, 364);
  EXPECT_EQ(LastPortError, c.lastPortError);
  EXPECT_EQ(+M().lastNumericCode, c.code);
  EXPECT_EQ(+M().connectSpeed, c.speed);
  // The two places differ for an unknown code: LastPortError holds the plain errModemUnknown,
  // while the error procedure was given the same code with errReported added.
  if (c.lastPortError == errModemUnknown) {
    EXPECT_EQ(reported, std::vector<uint16_t>{errModemUnknown + errReported});
  }
}

// Level 0 answers with plain code 1 and no speed even at 2400. At level 4 the rate picks the code:
// divisor 96 gives 5, 48 gives 10, and 192, which is 600, gives 9, a code the kit does not know.
INSTANTIATE_TEST_SUITE_P(
    Codes, HayesNumericTest,
    ::testing::Values(NumericCase{"OneWithoutSpeed", kDivisor2400, 0, 1, errModemConnect, 0},
                      NumericCase{"FiveIs1200", 96, 4, 5, errModemConnect, 1200},
                      NumericCase{"TenIs2400", kDivisor2400, 4, 10, errModemConnect, 2400},
                      NumericCase{"NineIsNotRecognised", 192, 4, 9, errModemUnknown, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(HayesTest, VerboseConnectWithReliableLinkThenNoCarrier) {
  Start(kDivisor2400);
  Command("AT\\V1");
  // Must be in place before the call, because the connect text is examined when it is read. In
  // "CONNECT 2400/REL" the slash ends the speed and the marker sets errorCorrected.
  SetMarker("/REL");
  Call();
  EXPECT_EQ(M().lastResponse.Std(), "CONNECT 2400/REL");
  EXPECT_EQ(+M().connectSpeed, 2400);
  EXPECT_TRUE(M().errorCorrected);
  EXPECT_TRUE(CarrierDetect(port));
  far->SetDcd(false);
  ReadModemResponse(state, 364);
  EXPECT_EQ(LastPortError, errModemNoCarrier + errReported);
  EXPECT_EQ(M().lastResponse.Std(), "NO CARRIER");
  EXPECT_FALSE(CarrierDetect(port));
}

TEST_F(HayesTest, RingComesWithTheRingIndicator) {
  Start();
  // S0 is not set here, so the modem rings but does not pick up. The caller's DCD therefore stays
  // hidden from the port until the answer command.
  far->SetDcd(true);
  ReadModemResponse(state, 364);
  EXPECT_EQ(LastPortError, errModemRing);
  EXPECT_EQ(M().lastResponse.Std(), "RING");
  EXPECT_TRUE(modem->Inputs().ri);
  EXPECT_TRUE(pc::PortIn(kCom1 + 6) & 0x40) << "RI is on while it rings";
  EXPECT_FALSE(CarrierDetect(port));
  SendModemCommand(state, hayesAnswer, -1);
  EXPECT_EQ(LastPortError, errModemConnect);
  EXPECT_EQ(+M().connectSpeed, 115200);
  EXPECT_TRUE(CarrierDetect(port));
}

TEST_F(HayesTest, EscapeWithGuardTimesAndBackOnline) {
  Start();
  Call();
  Send("hello");
  ASSERT_TRUE(FarGot("hello"));
  EscapeToCommandMode(state);
  EXPECT_EQ(LastPortError, 0);
  EXPECT_EQ(M().lastResponse.Std(), "OK");
  EXPECT_TRUE(modem->InCommandMode());
  EXPECT_TRUE(modem->Connected());
  // The escape characters travel to the far end as data too; the modem does not hold them back.
  EXPECT_TRUE(FarGot("hello+++"));
  SendModemCommand(state, hayesOnline, -1);
  EXPECT_EQ(LastPortError, errModemConnect);
  EXPECT_FALSE(modem->InCommandMode());
  Send("x");
  EXPECT_TRUE(FarGot("+++x"));
  // Data in the other direction shows that the modem is passing bytes again. The read ends at four
  // characters or after 182 ticks.
  far->QueueRx(serial_test::Bytes("back"));
  rt::CountedString got;
  ReadStringTimed(port, got, 4, CharSet{}, 182);
  EXPECT_EQ(got.Std(), "back");
}

TEST_F(HayesTest, WithoutTheGuardTimesTheEscapeIsData) {
  Start();
  Call();
  // Each half breaks one guard time: here y follows the escape too closely, and below z stands
  // right before it. The pause between them keeps the two attempts apart.
  Send("+++y");  // no silence after
  ASSERT_TRUE(FarGot("+++y"));
  Settle(300);
  Send("z+++");  // no silence before
  ASSERT_TRUE(FarGot("z+++"));
  Settle(300);
  EXPECT_FALSE(modem->InCommandMode());
  EXPECT_EQ(InputCount(port), 0) << "no OK came";
}

TEST_F(HayesTest, S2ChangesTheEscapeCharacter) {
  Start();
  // 42 is the ASCII code of the asterisk, so *** replaces +++.
  Command("ATS2=42");
  Call();
  Send("+++");
  Settle(400);
  EXPECT_FALSE(modem->InCommandMode()) << "+ is data now";
  Settle(300);
  Send("***");
  ASSERT_TRUE(PumpUntil([&] { return modem->InCommandMode(); }, 5000));
}

TEST_F(HayesTest, AmpC0KeepsDcdOnWithoutACall) {
  Start();
  EXPECT_FALSE(CarrierDetect(port));
  Command("AT&C0");
  ASSERT_TRUE(PumpUntil([&] { return CarrierDetect(port); }));
  EXPECT_FALSE(modem->Connected());
}

TEST_F(HayesTest, WithS12ZeroThreeEscapeCharactersAreEnough) {
  Start();
  Command("ATS12=0");
  Call();
  // With a guard time of zero, the escape counts although "ab" comes right before it.
  Send("ab+++");
  ASSERT_TRUE(PumpUntil([&] { return modem->InCommandMode(); }));
  // The test sent the escape itself, so the modem's OK is still waiting to be read.
  ReadModemResponse(state, 182);
  EXPECT_EQ(LastPortError, 0);
}

TEST_F(HayesTest, AnEchoOfTheEscapeFromTheFarEndIsSwallowed) {
  Start();
  Call();
  // The three plus signs come back as received data. They must be passed over, or lastResponse
  // would not be exactly "OK".
  far->echo = true;
  EscapeToCommandMode(state);
  EXPECT_EQ(LastPortError, 0);
  EXPECT_EQ(M().lastResponse.Std(), "OK");
}

TEST_F(HayesTest, DtrDroppedHangsUp) {
  Start();
  Call();
  // A known non-zero speed makes the reset to 0 below visible.
  M().connectSpeed = 2400;
  ModemHangUp(state, 0, true);
  EXPECT_EQ(LastPortError, 0);
  EXPECT_EQ(far->hangUps, 1);
  EXPECT_FALSE(modem->Connected());
  EXPECT_FALSE(CarrierDetect(port));
  EXPECT_EQ(+M().connectSpeed, 0);
}

TEST_F(HayesTest, HangUpByCommandEscapesFirst) {
  Start();
  Call();
  ModemHangUp(state, 0, false);
  EXPECT_EQ(LastPortError, 0);
  EXPECT_EQ(M().lastResponse.Std(), "OK");
  EXPECT_EQ(far->hangUps, 1);
  // The escape and the command must be neighbours in what the modem received: ATH0 sent while
  // still online would go to the far end as data.
  EXPECT_NE(modem->Text().find("+++ATH0\r"), std::string::npos);
  EXPECT_EQ(+M().connectSpeed, 0);
}

TEST_F(HayesTest, DtrDropWithAmpD1OnlyReturnsToCommandMode) {
  Start();
  Command("AT&D1");
  Call();
  ModemHangUp(state, 0, true);
  // Under &D1 a drop of DTR keeps the call and only leaves online mode, so the modem's OK is read
  // separately afterwards.
  EXPECT_TRUE(modem->Connected());
  EXPECT_TRUE(modem->InCommandMode());
  ReadModemResponse(state, 182);
  EXPECT_EQ(LastPortError, 0);
}

struct MatchCase {
  const char* name;
  const char* response;
  uint8_t kind;
  int32_t speed;
};

class HayesMatchTest : public HayesTest, public ::testing::WithParamInterface<MatchCase> {};

// Works on the text alone, with no call made. Case does not matter, and a speed counts when the
// text or a slash ends it: "connect 14400/ARQ" gives 14400, while "CONNECT 9600 V.42" is still a
// connection but gives 0.
TEST_P(HayesMatchTest, KindAndSpeedOfAText) {
  const MatchCase& c = GetParam();
  Start();
  rt::CountedString text(c.response);
  EXPECT_EQ(MatchResponseText(state, text), c.kind);
  EXPECT_EQ(ConnectSpeedOf(state, text), c.speed);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, HayesMatchTest,
    ::testing::Values(MatchCase{"ConnectWithSpeed", "CONNECT 2400", kindConnect, 2400},
                      MatchCase{"ConnectArq", "connect 14400/ARQ", kindConnect, 14400},
                      MatchCase{"ConnectAlone", "CONNECT", kindConnect, 0},
                      MatchCase{"ConnectWithProtocolWords", "CONNECT 9600 V.42", kindConnect, 0},
                      MatchCase{"NoDialtone", "NO DIALTONE", kindNoDialTone, 0},
                      MatchCase{"NoCarrier", "NO CARRIER", kindNoCarrier, 0},
                      MatchCase{"Voice", "VOICE", 9, 0},
                      MatchCase{"Nothing", "HELLO", kindUnknown, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(HayesTest, EveryKindLeavesItsCode) {
  Start();
  struct Case {
    uint8_t kind;
    uint16_t code;
  };
  // Kinds 5, 9 and 99 share the code 9940, so VOICE, which is matched as kind 9, has no result
  // code of its own.
  const Case cases[] = {{0, 0},    {1, 9941}, {2, 9942}, {3, 9943}, {4, 9950}, {6, 9944},
                        {7, 9945}, {8, 9947}, {5, 9940}, {9, 9940}, {99, 9940}};
  for (const auto& c : cases) {
    reported.clear();
    EXPECT_EQ(ModemResultCode(port, c.kind), c.code) << +c.kind;
    // The unknown code alone goes to the error procedure; the other kinds must leave it uncalled.
    if (c.code == errModemUnknown) {
      EXPECT_EQ(reported, std::vector<uint16_t>{errModemUnknown + errReported}) << +c.kind;
    } else {
      EXPECT_TRUE(reported.empty()) << +c.kind;
    }
  }
}

// The value is matched whole and not bit by bit: 0x0004 is 600 and 0x0008 is 1200, but their sum
// 0x000C gives 0.
TEST(HayesCodes, SpeedsOfCodeValues) {
  const std::pair<uint16_t, int32_t> cases[] = {
      {0x0004, 600},  {0x0008, 1200},  {0x0011, 2400},  {0x0020, 4800}, {0x0040, 7200},
      {0x0080, 9600}, {0x0100, 12000}, {0x0200, 14400}, {0x0002, 0},    {0x000C, 0}};
  for (const auto& [value, speed] : cases) EXPECT_EQ(SpeedOfCodeValue(value), speed) << value;
}

TEST_F(HayesTest, TheTablesLieInMemoryAsLaidOut) {
  Start();
  auto bytes = [](pc::FarPtr p, int n) {
    std::vector<uint8_t> v;
    for (int i = 0; i < n; ++i) v.push_back(pc::PeekB(p + uint16_t(i)));
    return v;
  };
  pc::FarPtr commands = M().commandTable;
  EXPECT_EQ(bytes(commands, 9), (std::vector<uint8_t>{3, 0x07, 'A', 1, 4, 0x00, 'A', '/', 2}));
  // The title is a counted string right before the table: one length byte and 14 characters make
  // the 15 bytes stepped back.
  pc::FarPtr title(commands.seg, uint16_t(commands.ofs - 15));
  EXPECT_EQ(bytes(title, 15)[0], 14);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(pc::Mem(title) + 1), 14), "hayes commands");
  EXPECT_EQ(bytes(M().responseTable, 9),
            (std::vector<uint8_t>{8, 'C', 'O', 'N', 'N', 'E', 'C', 'T', 1}));
  EXPECT_EQ(bytes(M().codeTable, 8), (std::vector<uint8_t>{0, 0, 0, 0, 1, 0, 2, 1}));
  uint8_t kind = 0;
  uint16_t value = 0;
  // Code 255 is found although 11 is not, so the codes have gaps and a lookup cannot treat them as
  // a continuous range.
  EXPECT_TRUE(ModemCodeEntry(M().codeTable, 255, kind, value));
  EXPECT_FALSE(ModemCodeEntry(M().codeTable, 11, kind, value)) << "the table ends";
  // Lower case is accepted, and 0 is the answer for a command that the table lacks.
  EXPECT_EQ(FindModemCommand(state, "&c"), 19);
  EXPECT_EQ(FindModemCommand(state, "S"), 11);
  EXPECT_EQ(FindModemCommand(state, "K"), 0);
}

}  // namespace
