// The ,utf8 filter: the PC's characters to a UTF-8 terminal and its keys back.
#include "host/lines/utf8_line.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "host/lines/open_line.h"
#include "pc/scripted_line.h"
#include "tests/support/case_names.h"

namespace {

std::vector<uint8_t> ToBytes(const std::string& s) {
  return std::vector<uint8_t>(s.begin(), s.end());
}

// A Utf8Line over a scripted wire. The line owns the wire; the raw pointer is kept to play the far
// end and is valid only as long as the line lives.
struct Filter {
  pc::ScriptedLine* wire;
  std::unique_ptr<host::Utf8Line> line;
  Filter() {
    auto inner = std::make_unique<pc::ScriptedLine>();
    // Taken before the move, which leaves inner null.
    wire = inner.get();
    line = std::make_unique<host::Utf8Line>(std::move(inner));
  }
  // Sends the door's bytes, in the given pieces, and returns what reached the wire.
  std::string Send(const std::vector<std::string>& pieces) {
    // Transmit may take fewer bytes than offered, so the rest is offered again until the piece is
    // gone. The wire has to be accepting, or the loop would not end.
    for (const auto& p : pieces) {
      size_t done = 0;
      while (done < p.size())
        done += line->Transmit(reinterpret_cast<const uint8_t*>(p.data()) + done, p.size() - done);
    }
    auto tx = wire->TakeTransmitted();
    return std::string(tx.begin(), tx.end());
  }
  // The caller's bytes, arriving in the given pieces, as the door receives them.
  std::string Receive(const std::vector<std::string>& pieces) {
    std::string got;
    // Each piece is read until nothing more comes before the next is queued. That makes the end of
    // a piece a real gap between reads, and the 64-byte buffer sets no limit on its length.
    for (const auto& p : pieces) {
      wire->QueueRx(ToBytes(p));
      uint8_t buf[64];
      for (size_t n; (n = line->Receive(buf, sizeof buf, nullptr)) > 0;)
        got.append(reinterpret_cast<char*>(buf), n);
    }
    return got;
  }
};
using testsupport::PrintTo;

struct OutCase {
  const char* name;
  std::vector<std::string> door;  // what the door sends, piece by piece
  std::string caller;             // what the caller's terminal receives
};

class Utf8Out : public ::testing::TestWithParam<OutCase> {};

TEST_P(Utf8Out, ReachesTheCallerAs) {
  Filter f;
  EXPECT_EQ(f.Send(GetParam().door), GetParam().caller);
}

// A full clear, ESC[2J, gains ESC[H because PC programs expect it to home the cursor as well,
// which other terminals do not do. The addition follows the J at once, before the "!" in the split
// case. ESC[J and ESC[0J clear only from the cursor on and must leave it in place.
INSTANTIATE_TEST_SUITE_P(
    Cases, Utf8Out,
    ::testing::Values(
        OutCase{"AsciiUnchanged", {"Hello, caller\r\n"}, "Hello, caller\r\n"},
        OutCase{"BoxCorners", {"\xC9\xCD\xBB\xC8\xBC\xDA\xC4\xBF"}, "╔═╗╚╝┌─┐"},
        OutCase{"Blocks", {"\xB0\xB1\xB2\xDB\xDC\xDF"}, "░▒▓█▄▀"},
        OutCase{"LettersAndSigns", {"\x82\x9C\xE1\xF8"}, "é£ß°"},
        OutCase{"ControlCodesStayControls",
                {"\x07\x08\x09\x0C\x1B[1;33m"},
                "\x07\x08\x09\x0C\x1B[1;33m"},
        OutCase{"ClearScreenThenHome", {"\x1B[2J"}, "\x1B[2J\x1B[H"},
        OutCase{"ClearScreenSplitInPieces", {"\x1B", "[", "2", "J!"}, "\x1B[2J\x1B[H!"},
        OutCase{"ClearToEndOfScreenNotHomed", {"\x1B[J\x1B[0J\x1B[K"}, "\x1B[J\x1B[0J\x1B[K"},
        OutCase{"ColourThenClear", {"\x1B[0;1;34m\x1B[2J\xDB"}, "\x1B[0;1;34m\x1B[2J\x1B[H█"}),
    [](const auto& i) { return std::string(i.param.name); });

struct InCase {
  const char* name;
  std::vector<std::string> caller;  // the caller's bytes, read by read
  std::string door;                 // the CP437 bytes the door gets
};

class Utf8In : public ::testing::TestWithParam<InCase> {};

TEST_P(Utf8In, ArrivesAtTheDoorAs) {
  Filter f;
  EXPECT_EQ(f.Receive(GetParam().caller), GetParam().door);
}

// E2 95 94 is one box corner, so its first two bytes wait for the third from the next read. If a
// 'q' comes instead, they are dropped and the 'q' is kept. A character outside CP437 gives one '?'
// whatever its length, so the three-byte euro sign and the four-byte emoji give two.
INSTANTIATE_TEST_SUITE_P(Cases, Utf8In,
                         ::testing::Values(InCase{"AsciiKeys", {"yes\r"}, "yes\r"},
                                           InCase{"AccentedLetter", {"é"}, "\x82"},
                                           InCase{"BoxCharacter", {"═"}, "\xCD"},
                                           InCase{"NoBreakSpace", {"\xC2\xA0"}, "\xFF"},
                                           InCase{
                                               "SplitAcrossReads", {"\xE2\x95", "\x94x"}, "\xC9x"},
                                           InCase{"NoSuchGlyph", {"€😀"}, "??"},
                                           InCase{"CutShortSequenceDropped", {"\xE2\x95q"}, "q"},
                                           InCase{"CursorKeySequence", {"\x1B[A"}, "\x1B[A"}),
                         [](const auto& i) { return std::string(i.param.name); });

TEST(Utf8Line, BytesHeldBackByABusyLineGoOutLaterInOrder) {
  Filter f;
  f.wire->Refuse();
  const std::string first = "\xC9\xCD\xBB", second = "\xB2\xDB";
  size_t took = f.line->Transmit(reinterpret_cast<const uint8_t*>(first.data()), first.size());
  // The count is in CP437 bytes: 3 are taken, though they become 9 bytes of UTF-8 that now wait
  // inside the filter.
  EXPECT_EQ(took, first.size()) << "the filter keeps what it converted";
  // Zero means that the sender still has these bytes and must offer them again, as the Send below
  // does.
  EXPECT_EQ(f.line->Transmit(reinterpret_cast<const uint8_t*>(second.data()), second.size()), 0u)
      << "and takes no more while that waits";
  f.wire->Accept();
  // Pump passes the waiting bytes on to the wire, and Send then collects them together with its
  // own, which shows the order.
  f.line->Pump();
  EXPECT_EQ(f.Send({second}), "╔═╗▓█");
}

TEST(Utf8Option, WrapsTheLineAndIsFoundUnderTelnet) {
  std::string err;
  // Port 0 lets the system choose a free port, so the test cannot clash with another listener.
  pc::Line* line = host::OpenLine("tcp-listen:127.0.0.1:0,telnet,utf8", &err);
  ASSERT_NE(line, nullptr) << err;
  EXPECT_NE(dynamic_cast<host::Utf8Line*>(line), nullptr);
  // The port belongs to the listener at the bottom, so it has to be found through both the filter
  // and the telnet layer.
  EXPECT_GT(host::ListeningPort(line), 0);
  host::CloseLine(line);
  EXPECT_EQ(host::OpenLine("none,utf9", &err), nullptr);
  EXPECT_NE(err.find("utf9"), std::string::npos) << err;
}

}  // namespace
