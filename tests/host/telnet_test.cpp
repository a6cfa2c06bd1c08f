/*
 * Runs telnet's filtering and option negotiation in two layers: a codec fed with byte strings,
 * then the line filters over a socket or a fake peer. The codec tests compare the data left after
 * decoding and read the answers owed from Replies(), which the test empties itself between steps.
 * On the socket lines the offers made at connect come out first, so a test reads them off before
 * it looks at later output. The last tests put a peer below the filter that accepts no output, and
 * measure what the filter holds and takes per read.
 */
#include "host/lines/telnet.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>

#include "host/lines/open_line.h"
#include "host/lines/utf8_line.h"

namespace {

using namespace host::telnet;

std::string Cmd(uint8_t verb, uint8_t option) {
  // The bytes are listed one by one, so an option of 0 stays a byte of the string instead of
  // ending it.
  return std::string{char(kIac), char(verb), char(option)};
}

std::string Decode(host::TelnetCodec& c, const std::string& wire) {
  // As long as the wire, which relies on decoding never giving more bytes than it takes. A
  // sequence cut off at the end carries over to the next call on the same codec.
  std::string out(wire.size(), '\0');
  size_t n = c.Decode(reinterpret_cast<const uint8_t*>(wire.data()), wire.size(),
                      reinterpret_cast<uint8_t*>(out.data()));
  out.resize(n);
  return out;
}

// A literal that may hold NUL bytes.
template <size_t N>
std::string Bytes(const char (&s)[N]) {
  return std::string(s, N - 1);
}

struct DataCase {
  const char* name;
  std::string wire, data;
};

// Some literals are in pieces because a hex escape takes in every hex digit that follows: \xff and
// b written together would be one escape. In the last case FF FF is a data byte of the
// subnegotiation, and the later FF F0 ends it.
const DataCase kDataCases[] = {
    {"plain", "hello", "hello"},
    {"iac iac is ffh",
     "a\xff\xff"
     "b",
     "a\xff"
     "b"},
    {"cr nul is cr", Bytes("x\r\0y"), "x\ry"},
    {"cr lf is cr", "x\r\ny", "x\ry"},
    {"lone cr stays", "x\ry", "x\ry"},
    {"cr cr lf", "\r\r\n", "\r\r"},
    {"lf alone stays", "a\nb", "a\nb"},
    {"nul alone stays", Bytes("a\0b"), Bytes("a\0b")},
    {"negotiation is taken out", "a" + Cmd(kDo, kSuppressGoAhead) + "b", "ab"},
    {"nop and ga vanish",
     "a\xff\xf1"
     "b\xff\xf9"
     "c",
     "abc"},
    {"subnegotiation is stripped",
     Bytes("a\xff\xfa\x18\x00xterm\xff\xf0"
           "b"),
     "ab"},
    {"iac iac inside a subnegotiation",
     "a\xff\xfa\x1f\xff\xff\x10\xff\xf0"
     "b",
     "ab"},
};

// Every case gives the same data in one read and split anywhere into two.
TEST(TelnetCodec, DataSurvivesAnySplit) {
  for (const DataCase& c : kDataCases) {
    SCOPED_TRACE(c.name);
    host::TelnetCodec whole(host::TelnetPolicy::Server());
    whole.Reset();
    EXPECT_EQ(Decode(whole, c.wire), c.data);
    // Cuts run from 1 to size - 1, so neither half is empty. A fresh codec for each keeps one
    // cut's leftovers out of the next.
    for (size_t cut = 1; cut < c.wire.size(); ++cut) {
      SCOPED_TRACE(cut);
      host::TelnetCodec split(host::TelnetPolicy::Server());
      split.Reset();
      std::string got = Decode(split, c.wire.substr(0, cut));
      got += Decode(split, c.wire.substr(cut));
      EXPECT_EQ(got, c.data);
    }
  }
}

TEST(TelnetCodec, ClientKeepsCrLfAsSent) {
  host::TelnetCodec c(host::TelnetPolicy::Client());
  c.Reset();
  EXPECT_EQ(Decode(c, "line\r\nnext"), "line\r\nnext");
}

TEST(TelnetCodec, EventsFollowTheirBytes) {
  host::TelnetCodec c(host::TelnetPolicy::Server());
  c.Reset();
  const uint8_t wire[] = {'a', kIac, kIac, kIac, kNop, 'b'};
  // One event per wire byte. The FF pair at 1 and 2 gives one data byte with the event of its
  // second half, FF NOP at 3 and 4 gives none, and b at 5 keeps its break.
  const uint8_t ev[] = {0, 0, pc::kLineParityError, 0, 0, pc::kLineBreak};
  uint8_t out[6], outEv[6];
  ASSERT_EQ(c.Decode(wire, 6, out, ev, outEv), 3u);
  EXPECT_EQ(out[1], 0xFF);
  EXPECT_EQ(outEv[0], 0);
  EXPECT_EQ(outEv[1], pc::kLineParityError);
  EXPECT_EQ(outEv[2], pc::kLineBreak);
}

TEST(TelnetCodec, EncodeDoublesIac) {
  std::string wire;
  const uint8_t data[] = {'x', 0xFF, 0xFF, 'y'};
  host::TelnetCodec::Encode(data, 4, &wire);
  EXPECT_EQ(wire, "x\xff\xff\xff\xffy");
}

struct NegotiationCase {
  const char* name;
  std::string request, reply;
};

TEST(TelnetCodec, ServerAnswersRequests) {
  // A DO is accepted with WILL and refused with WONT, a WILL accepted with DO and refused with
  // DONT. Echo is wanted on the server's side alone. Switching off what is already off changes
  // nothing and gets no answer.
  const NegotiationCase cases[] = {
      {"do echo", Cmd(kDo, kEcho), Cmd(kWill, kEcho)},
      {"do sga", Cmd(kDo, kSuppressGoAhead), Cmd(kWill, kSuppressGoAhead)},
      {"do binary", Cmd(kDo, kBinary), Cmd(kWill, kBinary)},
      {"will sga", Cmd(kWill, kSuppressGoAhead), Cmd(kDo, kSuppressGoAhead)},
      {"will binary", Cmd(kWill, kBinary), Cmd(kDo, kBinary)},
      {"will echo: the client must not echo", Cmd(kWill, kEcho), Cmd(kDont, kEcho)},
      {"do terminal type", Cmd(kDo, 24), Cmd(kWont, 24)},
      {"will window size", Cmd(kWill, 31), Cmd(kDont, 31)},
      {"do linemode", Cmd(kDo, 34), Cmd(kWont, 34)},
      {"dont while off", Cmd(kDont, kEcho), ""},
      {"wont while off", Cmd(kWont, kBinary), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    host::TelnetCodec codec(host::TelnetPolicy::Server());
    codec.Reset();
    EXPECT_EQ(Decode(codec, c.request), "");
    EXPECT_EQ(codec.Replies(), c.reply);
  }
}

TEST(TelnetCodec, OnlyStateChangesAreAnswered) {
  host::TelnetCodec c(host::TelnetPolicy::Server());
  c.Reset();
  // The codec remembers the offer, so the DO that follows counts as its acknowledgement and
  // switches the option on in silence. Answering it could keep two sides talking for ever.
  c.OfferWill(kEcho);
  EXPECT_EQ(c.Replies(), Cmd(kWill, kEcho));
  c.Replies().clear();
  Decode(c, Cmd(kDo, kEcho));  // the answer to our offer
  EXPECT_EQ(c.Replies(), "");
  EXPECT_TRUE(c.LocalEnabled(kEcho));
  Decode(c, Cmd(kDo, kEcho));  // said again: already so
  EXPECT_EQ(c.Replies(), "");
  Decode(c, Cmd(kDont, kEcho));
  EXPECT_EQ(c.Replies(), Cmd(kWont, kEcho));
  EXPECT_FALSE(c.LocalEnabled(kEcho));
  c.Replies().clear();
  Decode(c, Cmd(kDont, kEcho));
  EXPECT_EQ(c.Replies(), "");
}

TEST(TelnetCodec, ARefusedOfferIsNotRepeated) {
  host::TelnetCodec c(host::TelnetPolicy::Server());
  c.Reset();
  c.AskDo(kBinary);
  c.Replies().clear();
  Decode(c, Cmd(kWont, kBinary));
  EXPECT_EQ(c.Replies(), "");
  EXPECT_FALSE(c.RemoteEnabled(kBinary));
}

// The door's offers against our own client and against a client that asks for more:
// the talk ends after a round or two with the options both want.
TEST(TelnetCodec, TwoSidesSettleWithoutLooping) {
  host::TelnetCodec server(host::TelnetPolicy::Server()), client(host::TelnetPolicy::Client());
  server.Reset();
  client.Reset();
  server.OfferWill(kEcho);
  server.OfferWill(kSuppressGoAhead);
  server.AskDo(kSuppressGoAhead);
  server.OfferWill(kBinary);
  server.AskDo(kBinary);
  client.AskDo(kSuppressGoAhead);  // both sides asking for the same thing at once
  client.OfferWill(24);
  int rounds = 0;
  while ((!server.Replies().empty() || !client.Replies().empty()) && rounds < 10) {
    std::string toClient, toServer;
    // Both sides' output is taken before either is decoded, so the messages cross as on a real
    // wire and an answer made in this round travels in the next. The cap of 10 rounds turns an
    // endless exchange into a failure.
    toClient.swap(server.Replies());
    toServer.swap(client.Replies());
    EXPECT_EQ(Decode(client, toClient), "");
    EXPECT_EQ(Decode(server, toServer), "");
    ++rounds;
  }
  EXPECT_LT(rounds, 10);
  EXPECT_TRUE(server.LocalEnabled(kEcho));
  EXPECT_TRUE(client.RemoteEnabled(kEcho));
  EXPECT_TRUE(server.LocalEnabled(kSuppressGoAhead));
  EXPECT_TRUE(server.RemoteEnabled(kSuppressGoAhead));
  EXPECT_TRUE(server.LocalEnabled(kBinary));
  EXPECT_TRUE(server.RemoteEnabled(kBinary));
  EXPECT_FALSE(server.RemoteEnabled(24));
  EXPECT_FALSE(client.LocalEnabled(24));
}

// --- the filter on a real line ---

std::string ReadSome(int fd, size_t n) {
  std::string got;
  // Takes whatever is there, so the result may be longer than n and an extra byte spoils an exact
  // comparison. It comes back short after 5 seconds of silence, at the end of the stream or on an
  // error.
  while (got.size() < n) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 5000) <= 0) break;
    char buf[256];
    ssize_t k = read(fd, buf, sizeof buf);
    if (k <= 0) break;
    got.append(buf, size_t(k));
  }
  return got;
}

std::string Drain(int fd) {
  std::string got;
  pollfd p{fd, POLLIN, 0};
  // Ends after 50 ms without input, where ReadSome would sit out its 5 seconds; meant for showing
  // that nothing more was sent.
  while (poll(&p, 1, 50) > 0) {
    char buf[256];
    ssize_t k = read(fd, buf, sizeof buf);
    if (k <= 0) break;
    got.append(buf, size_t(k));
  }
  return got;
}

std::string ReceiveFromLine(pc::Line* line, size_t n) {
  std::string got;
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (got.size() < n && std::chrono::steady_clock::now() < end) {
    line->Pump();
    uint8_t buf[64];
    size_t k = line->Receive(buf, sizeof buf, nullptr);
    got.append(reinterpret_cast<char*>(buf), k);
    if (k == 0) poll(nullptr, 0, 2);
  }
  return got;
}

const std::string kOffers = Cmd(kWill, kEcho) + Cmd(kWill, kSuppressGoAhead) +
                            Cmd(kDo, kSuppressGoAhead) + Cmd(kWill, kBinary) + Cmd(kDo, kBinary);

class TelnetLineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    std::string err;
    line = host::OpenLine("fd:" + std::to_string(sv[0]) + ",telnet", &err);
    ASSERT_NE(line, nullptr) << err;
    line->Pump();
  }
  void TearDown() override {
    host::CloseLine(line);
    close(sv[0]);
    close(sv[1]);
  }
  int sv[2];
  pc::Line* line = nullptr;
};

TEST_F(TelnetLineTest, OffersTheDoorsOptionsAtConnect) {
  EXPECT_EQ(ReadSome(sv[1], kOffers.size()), kOffers);
}

TEST_F(TelnetLineTest, AcknowledgementsAreNotAnswered) {
  ReadSome(sv[1], kOffers.size());
  std::string acks = Cmd(kDo, kEcho) + Cmd(kDo, kSuppressGoAhead) + Cmd(kWill, kSuppressGoAhead) +
                     Cmd(kDo, kBinary) + Cmd(kWill, kBinary);
  ASSERT_EQ(write(sv[1], acks.data(), acks.size()), ssize_t(acks.size()));
  // A marker: bytes keep their order, so once k comes through, the acknowledgements before it have
  // been decoded. The pump after it gives an unwanted answer its chance to show.
  ASSERT_EQ(write(sv[1], "k", 1), 1);
  EXPECT_EQ(ReceiveFromLine(line, 1), "k");
  line->Pump();
  EXPECT_EQ(Drain(sv[1]), "");
}

TEST_F(TelnetLineTest, RefusesUnknownOptionsAndKeepsTheData) {
  ReadSome(sv[1], kOffers.size());
  // The last FF may be the start of a command or half of a pair, so it is held back and the first
  // read gives ab. The next write completes the pair to one FF, and its CR LF becomes CR.
  std::string in = "a" + Cmd(kWill, 31) + "b\xff";
  ASSERT_EQ(write(sv[1], in.data(), in.size()), ssize_t(in.size()));
  EXPECT_EQ(ReceiveFromLine(line, 2), "ab");
  ASSERT_EQ(write(sv[1], "\xff\r\n", 3), 3);  // the IAC pair split across two writes
  EXPECT_EQ(ReceiveFromLine(line, 2), "\xff\r");
  EXPECT_EQ(ReadSome(sv[1], 3), Cmd(kDont, 31));
}

TEST_F(TelnetLineTest, DoublesIacInWhatItSends) {
  ReadSome(sv[1], kOffers.size());
  const uint8_t out[] = {'A', 0xFF, 0xDB, '\r', '\n'};
  EXPECT_EQ(line->Transmit(out, 5), 5u);
  EXPECT_EQ(ReadSome(sv[1], 6), "A\xff\xff\xdb\r\n");
}

TEST(TelnetOnListen, OffersWaitForTheCaller) {
  std::string err;
  pc::Line* line = host::OpenLine("tcp-listen:127.0.0.1:0,telnet", &err);
  ASSERT_NE(line, nullptr) << err;
  const uint8_t lost[] = {'z'};
  // With no caller yet the byte is accepted and dropped; a line that kept it would put z into the
  // output compared below.
  EXPECT_EQ(line->Transmit(lost, 1), 1u);
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(host::ListeningPort(line)));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // The caller is in once dcd comes up, which takes pumping; connect can return before the line
  // has accepted.
  while (!line->Inputs().dcd && std::chrono::steady_clock::now() < end) {
    line->Pump();
    poll(nullptr, 0, 2);
  }
  ASSERT_TRUE(line->Inputs().dcd);
  line->Pump();
  EXPECT_EQ(ReadSome(fd, kOffers.size()), kOffers);
  close(fd);
  host::CloseLine(line);
}

// A caller who floods negotiation and never reads: the answers owed can pile up only as
// far as one per option and side, whatever the caller sends.
class StalledPeer : public pc::Line {
 public:
  std::string incoming;
  size_t Receive(uint8_t* buf, size_t max, uint8_t* events) override {
    size_t n = std::min(max, incoming.size());
    std::memcpy(buf, incoming.data(), n);
    if (events) std::memset(events, 0, n);
    incoming.erase(0, n);
    return n;
  }
  // Takes nothing, so whatever the filter wants to send stays in the filter and can be measured.
  size_t Transmit(const uint8_t*, size_t) override { return 0; }
  pc::ModemInputs Inputs() override { return {true, true, true, false}; }
};

TEST(TelnetFlood, AnswersOwedToAPeerThatNeverReadsStayBounded) {
  auto peer = std::make_unique<StalledPeer>();
  StalledPeer* wire = peer.get();
  host::TelnetLine line(std::move(peer));
  std::string round;
  // An int, since a uint8_t would wrap before 256 and the loop would not end. One round is 256 * 4
  // * 3 + 1 = 3073 bytes and passes 8 MiB after 2730 rounds, so 2730 data bytes are expected.
  for (int option = 0; option < 256; ++option) {
    round += Cmd(kWill, uint8_t(option));
    round += Cmd(kDo, uint8_t(option));
    round += Cmd(kWont, uint8_t(option));
    round += Cmd(kDont, uint8_t(option));
  }
  round += "k";
  size_t sent = 0, data = 0, mostHeld = 0;
  while (sent < (8u << 20)) {
    wire->incoming = round;
    sent += round.size();
    // A read may return 0 with commands still waiting, so the loop goes by what is left on the
    // wire and not by the result.
    uint8_t buf[64];
    while (!wire->incoming.empty()) data += line.Receive(buf, sizeof buf, nullptr);
    line.Pump();
    mostHeld = std::max(mostHeld, line.HeldForThePeer());
  }
  EXPECT_EQ(data, sent / round.size()) << "the data between the commands still comes through";
  // Two sides of 256 options at 3 bytes each are 1536, and 2048 more are allowed: 3584 against
  // more than 8 million sent.
  EXPECT_LE(mostHeld, 2u * 256 * 3 + 2048) << "after " << sent << " bytes of negotiation";
}

// The door that learns the terminal answers subnegotiations too: a peer asking for a
// character set again and again without reading gets no more than a bounded heap.
TEST(TelnetFlood, SubnegotiationAnswersToAPeerThatNeverReadsStayBounded) {
  auto peer = std::make_unique<StalledPeer>();
  StalledPeer* wire = peer.get();
  host::TelnetLine line(std::move(peer), true);
  std::string sb = std::string{char(kIac), char(kSb)};
  std::string se = std::string{char(kIac), char(kSe)};
  // The WONT after each WILL switches the option off again, so the next round's WILL is a change
  // once more and not a repeat that would pass in silence.
  std::string round = Cmd(kWill, kCharset) + sb + char(kCharset) + char(kCharsetRequest) +
                      ";UTF-8" + se + Cmd(kWont, kCharset) + Cmd(kWill, kTerminalType) +
                      Cmd(kWont, kTerminalType) + "k";
  size_t data = 0, mostHeld = 0;
  for (int i = 0; i < 20000; ++i) {
    wire->incoming = round;
    uint8_t buf[64];
    while (!wire->incoming.empty()) data += line.Receive(buf, sizeof buf, nullptr);
    line.Pump();
    mostHeld = std::max(mostHeld, line.HeldForThePeer());
  }
  EXPECT_EQ(data, 20000u);
  EXPECT_LE(mostHeld, 2048u);
  // What was agreed outlasts the WONT that follows the request in every round.
  EXPECT_EQ(line.Codec().Charset(), host::AgreedCharset::kUtf8);
}

// A caller sending only what carries no data: each read takes no more off the wire than
// it was asked for, and says how much of it was swallowed, so the machine gets on with
// its other work between reads and the receiver paces by the wire.
struct SwallowCase {
  const char* name;
  bool utf8;
  std::string unit;
};
// The open subnegotiation is 3 + 4093 = 4096 bytes and the 100 reads of 16 take 1600, so the test
// stays inside the first one. E2 80 begins a three-byte character that the next E2 breaks off.
const SwallowCase kSwallowCases[] = {
    {"IacNop", false, std::string{char(kIac), char(kNop)}},
    {"IacOffers", false, Cmd(kWill, 24) + Cmd(kWont, 24) + Cmd(kDo, 24) + Cmd(kDont, 24)},
    {"OpenSubnegotiation", false, "\xff\xfa\x18" + std::string(4093, 'x')},
    {"UnfinishedUtf8", true, "\xe2\x80"},
};
void PrintTo(const SwallowCase& c, std::ostream* os) {
  *os << c.name;
}
class SwallowedInput : public ::testing::TestWithParam<SwallowCase> {};

TEST_P(SwallowedInput, EachReadTakesAtMostWhatItAsksFor) {
  const SwallowCase& c = GetParam();
  auto peer = std::make_unique<StalledPeer>();
  StalledPeer* wire = peer.get();
  std::unique_ptr<pc::Line> line;
  if (c.utf8)
    line = std::make_unique<host::Utf8Line>(std::move(peer));
  else
    line = std::make_unique<host::TelnetLine>(std::move(peer));
  while (wire->incoming.size() < 8192) wire->incoming += c.unit;
  size_t before = wire->incoming.size();
  uint8_t buf[16];
  for (int read = 1; read <= 100; ++read) {
    ASSERT_EQ(line->Receive(buf, sizeof buf, nullptr), 0u);
    // The count is exact: after read 3, 48 bytes are gone. After 100 reads 1600 of at least 8192
    // are, so the wire does not run dry.
    ASSERT_EQ(before - wire->incoming.size(), size_t(read) * sizeof buf);
    ASSERT_EQ(line->Swallowed(), sizeof buf);
  }
}

INSTANTIATE_TEST_SUITE_P(Floods, SwallowedInput, ::testing::ValuesIn(kSwallowCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
