#include "host/key_decoder.h"

#include <gtest/gtest.h>

#include <string>

#include "pc/keyboard.h"

namespace {

using host::BiosKey;

void Feed(host::KeyDecoder& d, const std::string& bytes) {
  d.Feed(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

struct DecodeCase {
  const char* name;
  std::string bytes;
  BiosKey key;
};

class KeyDecoderTest : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(KeyDecoderTest, TerminalBytesBecomeBiosKeys) {
  const DecodeCase& c = GetParam();
  host::KeyDecoder d;
  Feed(d, c.bytes);
  BiosKey k;
  bool got = d.Next(k);
  if (!got) {
    d.Flush();  // a lone ESC needs the quiet time
    got = d.Next(k);
  }
  ASSERT_TRUE(got);
  EXPECT_EQ(k.ascii, c.key.ascii);
  EXPECT_EQ(k.scan, c.key.scan);
  EXPECT_EQ(k.shift, c.key.shift);
  EXPECT_FALSE(d.Next(k));
}

constexpr uint8_t S = pc::kShiftLeft, C = pc::kShiftCtrl, A = pc::kShiftAlt;

INSTANTIATE_TEST_SUITE_P(
    Keys, KeyDecoderTest,
    ::testing::Values(
        DecodeCase{"Letter", "a", {'a', 0x1E, 0}}, DecodeCase{"ShiftedLetter", "X", {'X', 0x2D, S}},
        DecodeCase{"ShiftedDigit", "!", {'!', 0x02, S}}, DecodeCase{"Enter", "\r", {0x0D, 0x1C, 0}},
        DecodeCase{"Backspace", "\x7f", {0x08, 0x0E, 0}}, DecodeCase{"Tab", "\t", {0x09, 0x0F, 0}},
        DecodeCase{"CtrlC", "\x03", {0x03, 0x2E, C}},
        DecodeCase{"LoneEsc", "\x1b", {0x1B, 0x01, 0}}, DecodeCase{"AltX", "\x1bx", {0, 0x2D, A}},
        DecodeCase{"Alt1",
                   "\x1b"
                   "1",
                   {0, 0x78, A}},
        DecodeCase{"F1", "\x1bOP", {0, 0x3B, 0}}, DecodeCase{"F5", "\x1b[15~", {0, 0x3F, 0}},
        DecodeCase{"F10", "\x1b[21~", {0, 0x44, 0}}, DecodeCase{"F12", "\x1b[24~", {0, 0x86, 0}},
        DecodeCase{"ShiftF1", "\x1b[1;2P", {0, 0x54, S}},
        DecodeCase{"CtrlF2", "\x1b[1;5Q", {0, 0x5F, C}},
        DecodeCase{"AltF10", "\x1b[21;3~", {0, 0x71, A}},
        DecodeCase{"ShiftF11", "\x1b[23;2~", {0, 0x87, S}},
        DecodeCase{"LinuxF3", "\x1b[[C", {0, 0x3D, 0}}, DecodeCase{"Up", "\x1b[A", {0, 0x48, 0}},
        DecodeCase{"UpKeypadMode", "\x1bOA", {0, 0x48, 0}},
        DecodeCase{"ShiftUp", "\x1b[1;2A", {0, 0x48, S}},
        DecodeCase{"CtrlLeft", "\x1b[1;5D", {0, 0x73, C}},
        DecodeCase{"AltDown", "\x1b[1;3B", {0, 0xA0, A}},
        DecodeCase{"Home", "\x1b[H", {0, 0x47, 0}}, DecodeCase{"EndTilde", "\x1b[4~", {0, 0x4F, 0}},
        DecodeCase{"ShiftEnd", "\x1b[1;2F", {0, 0x4F, S}},
        DecodeCase{"PgUp", "\x1b[5~", {0, 0x49, 0}},
        DecodeCase{"CtrlPgDn", "\x1b[6;5~", {0, 0x76, C}},
        DecodeCase{"Ins", "\x1b[2~", {0, 0x52, 0}},
        DecodeCase{"ShiftDel", "\x1b[3;2~", {0, 0x53, S}},
        DecodeCase{"ShiftTab", "\x1b[Z", {0, 0x0F, S}},
        DecodeCase{"Utf8Glyph", "\xc3\xa9", {0x82, 0, 0}}),
    [](const ::testing::TestParamInfo<DecodeCase>& i) { return std::string(i.param.name); });

TEST(KeyDecoder, SequencesSplitAcrossReadsAndBackToBack) {
  host::KeyDecoder d;
  BiosKey k;
  Feed(d, "\x1b[");
  EXPECT_FALSE(d.Next(k));
  EXPECT_TRUE(d.Pending());
  Feed(d, "1;2Aq\x1b[B");
  ASSERT_TRUE(d.Next(k));
  EXPECT_EQ(k, (BiosKey{0, 0x48, S}));
  ASSERT_TRUE(d.Next(k));
  EXPECT_EQ(k, (BiosKey{'q', 0x10, 0}));
  ASSERT_TRUE(d.Next(k));
  EXPECT_EQ(k, (BiosKey{0, 0x50, 0}));
  EXPECT_FALSE(d.Pending());
}

TEST(KeyDecoder, UnknownSequencesAreDropped) {
  host::KeyDecoder d;
  BiosKey k;
  Feed(d, "\x1b[99~\x1b[?1;2cz");
  ASSERT_TRUE(d.Next(k));
  EXPECT_EQ(k.ascii, 'z');
  EXPECT_FALSE(d.Next(k));
}

}  // namespace
