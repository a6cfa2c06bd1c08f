/*
 * Turns the bytes that terminals send into BIOS keys and compares character, scan code and shift
 * state with tables of expected values. Bytes go in through Feed and keys come out through Next
 * until it returns false; Flush then settles what was still waiting for more bytes, such as a lone
 * ESC. One table holds single keys, a second whole streams with broken or oversized input, and a
 * third goes past the decoder to ParseSequence. The remaining tests keep one decoder over several
 * steps, for held modifiers, a single-byte charset and split sequences. No decoder is shared
 * between cases.
 */
#include "host/key_decoder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pc/keyboard.h"
#include "tests/support/case_names.h"

namespace {

using host::BiosKey;

void Feed(host::KeyDecoder& d, const std::string& bytes) {
  d.Feed(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}
using testsupport::PrintTo;

// One key's bytes and the key they must give, written as character, scan code and shift state. The
// character is 0 for keys that have none, such as arrows and Alt combinations.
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
  // Next is tried before Flush, so that Flush is called only for input the decoder cannot settle
  // by itself.
  bool got = d.Next(k);
  if (!got) {
    d.Flush();  // a lone ESC needs the quiet time
    got = d.Next(k);
  }
  ASSERT_TRUE(got);
  EXPECT_EQ(k.ascii, c.key.ascii);
  EXPECT_EQ(k.scan, c.key.scan);
  EXPECT_EQ(k.shift, c.key.shift);
  // The bytes must give one key and no more: ESC x is Alt+X, not Esc followed by an x.
  EXPECT_FALSE(d.Next(k));
}

// Short names for the shift bits in the tables, joined with | where a key carries two. Shift is
// expected as the left one.
constexpr uint8_t S = pc::kShiftLeft, C = pc::kShiftCtrl, A = pc::kShiftAlt;

// The second number of a sequence is 1 plus the modifiers, with Shift 1, Alt 2 and Ctrl 4. In
// "CtrlF2" 5 less 1 is 4, so Ctrl, and the final Q is F2: scan code 5Fh. "Alt1" is written as two
// literals because a hex escape would take the digit after it as its own. A character from a UTF-8
// sequence has scan code 0: C3 A9 is é, 82h in CP437.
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
        DecodeCase{"CtrlPgUp", "\x1b[5;5~", {0, 0x84, C}},
        DecodeCase{"CtrlPgDn", "\x1b[6;5~", {0, 0x76, C}},
        DecodeCase{"Ins", "\x1b[2~", {0, 0x52, 0}},
        DecodeCase{"ShiftDel", "\x1b[3;2~", {0, 0x53, S}},
        DecodeCase{"ShiftTab", "\x1b[Z", {0, 0x0F, S}},
        DecodeCase{"Utf8Glyph", "\xc3\xa9", {0x82, 0, 0}}),
    [](const ::testing::TestParamInfo<DecodeCase>& i) { return std::string(i.param.name); });

// The sysop's hot keys as each kind of terminal sends them.
INSTANTIATE_TEST_SUITE_P(
    ModifiedKeys, KeyDecoderTest,
    ::testing::Values(
        // xterm, VTE terminals and tmux
        DecodeCase{"XtermF2", "\x1bOQ", {0, 0x3C, 0}},
        DecodeCase{"XtermF4", "\x1bOS", {0, 0x3E, 0}},
        DecodeCase{"XtermF6", "\x1b[17~", {0, 0x40, 0}},
        DecodeCase{"XtermF9", "\x1b[20~", {0, 0x43, 0}},
        DecodeCase{"XtermShiftInsert", "\x1b[2;2~", {0, 0x52, S}},
        DecodeCase{"XtermShiftHome", "\x1b[1;2H", {0, 0x47, S}},
        DecodeCase{"XtermShiftPgUp", "\x1b[5;2~", {0, 0x49, S}},
        DecodeCase{"XtermShiftPgDn", "\x1b[6;2~", {0, 0x51, S}},
        DecodeCase{"XtermShiftDown", "\x1b[1;2B", {0, 0x50, S}},
        DecodeCase{"XtermShiftRight", "\x1b[1;2C", {0, 0x4D, S}},
        DecodeCase{"XtermShiftLeft", "\x1b[1;2D", {0, 0x4B, S}},
        DecodeCase{"XtermShiftF5", "\x1b[15;2~", {0, 0x58, S}},
        DecodeCase{"OldXtermShiftF1", "\x1bO2P", {0, 0x54, S}},
        DecodeCase{"AltC",
                   "\x1b"
                   "c",
                   {0, 0x2E, A}},
        DecodeCase{"AltShiftC",
                   "\x1b"
                   "C",
                   {0, 0x2E, A | S}},
        DecodeCase{"AltZ", "\x1bz", {0, 0x2C, A}},
        DecodeCase{"KeypadEnter", "\x1bOM", {0x0D, 0x1C, 0}},
        // xterm's modifyOtherKeys and the CSI u form (tmux's extended keys, kitty, foot)
        DecodeCase{"ModifyOtherKeysAltC", "\x1b[27;3;99~", {0, 0x2E, A}},
        DecodeCase{"ModifyOtherKeysCtrlTab", "\x1b[27;5;9~", {0x09, 0x0F, C}},
        DecodeCase{"CsiUAltQ", "\x1b[113;3u", {0, 0x10, A}},
        DecodeCase{"CsiUShiftEnter", "\x1b[13;2u", {0x0D, 0x1C, S}},
        DecodeCase{"CsiUCtrlA", "\x1b[97;5u", {0x01, 0x1E, C}},
        DecodeCase{"CsiUWithAlternates", "\x1b[104:72;3u", {0, 0x23, A}},
        // rxvt
        DecodeCase{"RxvtShiftUp", "\x1b[a", {0, 0x48, S}},
        DecodeCase{"RxvtShiftLeft", "\x1b[d", {0, 0x4B, S}},
        DecodeCase{"RxvtCtrlUp", "\x1bOa", {0, 0x8D, C}},
        DecodeCase{"RxvtShiftPgUp", "\x1b[5$", {0, 0x49, S}},
        DecodeCase{"RxvtShiftInsert", "\x1b[2$", {0, 0x52, S}},
        DecodeCase{"RxvtShiftEnd", "\x1b[8$", {0, 0x4F, S}},
        DecodeCase{"RxvtCtrlDelete", "\x1b[3^", {0, 0x93, C}},
        DecodeCase{"RxvtCtrlPgUp", "\x1b[5^", {0, 0x84, C}},
        DecodeCase{"RxvtCtrlShiftHome", "\x1b[7@", {0, 0x77, C | S}},
        DecodeCase{"RxvtShiftF3", "\x1b[25~", {0, 0x56, S}},
        DecodeCase{"RxvtShiftF10", "\x1b[34~", {0, 0x5D, S}},
        DecodeCase{"RxvtF1", "\x1b[11~", {0, 0x3B, 0}},
        // the Linux console
        DecodeCase{"LinuxF1", "\x1b[[A", {0, 0x3B, 0}},
        DecodeCase{"LinuxF5", "\x1b[[E", {0, 0x3F, 0}}),
    [](const ::testing::TestParamInfo<DecodeCase>& i) { return std::string(i.param.name); });

// A run of bytes and the complete list of keys it must give, in order.
struct StreamCase {
  const char* name;
  std::string bytes;
  std::vector<BiosKey> keys;
};

class KeyStreamTest : public ::testing::TestWithParam<StreamCase> {};

// Everything a stream holds comes out in order, nothing more, and the decoder is empty.
TEST_P(KeyStreamTest, BytesBecomeTheseKeys) {
  host::KeyDecoder d;
  Feed(d, GetParam().bytes);
  std::vector<BiosKey> got;
  BiosKey k;
  while (d.Next(k)) got.push_back(k);
  // The first loop takes what is complete, and Flush settles the tail. Of two ESCs the last
  // becomes a key only now, while half a UTF-8 character or half a sequence is dropped without
  // one.
  d.Flush();
  while (d.Next(k)) got.push_back(k);
  EXPECT_EQ(got, GetParam().keys);
  // Nothing may stay behind after a Flush, or the remains would join the next bytes to arrive.
  EXPECT_FALSE(d.Pending());
}

// Keys that several streams share. The capital A carries Shift, as a letter's shift state is
// worked out from its character.
const BiosKey kA{'A', 0x1E, S}, kQ{'q', 0x10, 0}, kUp{0, 0x48, 0}, kShiftUp{0, 0x48, S},
    kEsc{0x1B, 0x01, 0};

// In "HugeModifier" the number is capped at FFFFh; less 1 that is FFFEh, whose low three bits are
// 110: Ctrl and Alt set, Shift clear. With both held the scan code is the Alt one, 98h. In
// "BoxCharacterBetweenLetters" E2 94 80 is U+2500, the single byte C4h. An ESC before a whole
// sequence is a key of its own, so "EscapeThenF5" gives Esc and F5, not Alt+F5.
INSTANTIATE_TEST_SUITE_P(
    Streams, KeyStreamTest,
    ::testing::Values(
        // A UTF-8 character cut short: the byte that breaks it is a key of its own.
        StreamCase{"LeadByteThenLetter",
                   "\xc3"
                   "A",
                   {kA}},
        StreamCase{"LeadByteThenArrow", "\xe2\x1b[A", {kUp}},
        StreamCase{"TwoOfThreeBytesThenLetter",
                   "\xe2\x94"
                   "A",
                   {kA}},
        StreamCase{"StrayContinuationByte",
                   "\x80"
                   "A",
                   {kA}},
        StreamCase{"ByteUtf8NeverUses",
                   "\xff\xc0"
                   "A",
                   {kA}},
        StreamCase{"LeadByteAtTheEnd", "A\xe2\x94", {kA}},
        StreamCase{"BoxCharacterBetweenLetters", "A\xe2\x94\x80q", {kA, {0xC4, 0, 0}, kQ}},
        // Numbers too long for any integer are taken as the largest one.
        StreamCase{"HugeFirstParameter", "\x1b[99999999999999999999;2Aq", {kShiftUp, kQ}},
        StreamCase{"HugeModifier", "\x1b[1;99999999999999999999Aq", {{0, 0x98, A | C}, kQ}},
        StreamCase{"EndlessParameters", "\x1b[" + std::string(5000, '9') + "Aq", {kUp, kQ}},
        StreamCase{"SequenceCutShortAtTheEnd", "q\x1b[1;2", {kQ}},
        StreamCase{"TwoEscapes", "\x1b\x1b", {kEsc, kEsc}},
        StreamCase{"EscapeThenF5", "\x1b\x1b[15~", {kEsc, {0, 0x3F, 0}}},
        StreamCase{"TerminalReportsAreNoKeys", "\x1b[?1;2c\x1b[>0;95;0cq", {kQ}}),
    [](const ::testing::TestParamInfo<StreamCase>& i) { return std::string(i.param.name); });

TEST(KeyDecoder, HeldModifiersGoWithKeysThatCarryNoneOfTheirOwn) {
  host::KeyDecoder d;
  BiosKey k;
  d.SetHeldModifiers(S);  // the Linux console: Shift held while the bytes came
  // Shift is added to the keys whose sequence names no modifier. Ctrl+Left names its own and stays
  // plain Ctrl, and the q keeps the state its character implies. ESC [23~ stands for F11 or for
  // Shift+F1, depending on the terminal; with Shift held it is read as Shift+F1, 54h.
  Feed(d, "\x1b[A\x1b[5~\x1b[23~\x1b[[A\x1b[1;5Dq");
  std::vector<BiosKey> got;
  while (d.Next(k)) got.push_back(k);
  EXPECT_EQ(got, (std::vector<BiosKey>{
                     {0, 0x48, S}, {0, 0x49, S}, {0, 0x54, S}, {0, 0x54, S}, {0, 0x73, C}, kQ}));
  d.SetHeldModifiers(0);
  // With nothing held the same bytes give a plain arrow, and ESC [23~ is F11, 85h.
  Feed(d, "\x1b[A\x1b[23~");
  got.clear();
  while (d.Next(k)) got.push_back(k);
  EXPECT_EQ(got, (std::vector<BiosKey>{kUp, {0, 0x85, 0}}));
}

TEST(KeyDecoder, SingleByteCharsetOfANonUtf8Terminal) {
  host::KeyDecoder d;
  // Latin-1 bytes equal their code points, so a cast is the whole table. With a charset set, a
  // high byte is a character by itself: as UTF-8, E9h would open a sequence of three bytes and C3h
  // one of two.
  d.SetEightBitCharset([](uint8_t b) { return char32_t(b); });  // Latin-1
  Feed(d,
       "\xe9\xc3"
       "A");
  std::vector<BiosKey> got;
  BiosKey k;
  while (d.Next(k)) got.push_back(k);
  // é is 82h; Ã has no byte of the PC's and is dropped, and the A stays an A.
  EXPECT_EQ(got, (std::vector<BiosKey>{{0x82, 0, 0}, kA}));
}

TEST(KeyDecoder, SequencesSplitAcrossReadsAndBackToBack) {
  host::KeyDecoder d;
  BiosKey k;
  // Half a sequence gives no key yet but counts as pending. No Flush may come between the two
  // feeds, as it would settle the half before the rest arrives.
  Feed(d, "\x1b[");
  EXPECT_FALSE(d.Next(k));
  EXPECT_TRUE(d.Pending());
  // Completes the sequence begun above to ESC [1;2A, Shift+Up, and brings two more keys in the
  // same read. They must come out one for each Next, in the order sent.
  Feed(d, "1;2Aq\x1b[B");
  ASSERT_TRUE(d.Next(k));
  EXPECT_EQ(k, (BiosKey{0, 0x48, S}));
  ASSERT_TRUE(d.Next(k));
  EXPECT_EQ(k, (BiosKey{'q', 0x10, 0}));
  ASSERT_TRUE(d.Next(k));
  EXPECT_EQ(k, (BiosKey{0, 0x50, 0}));
  // Already false without a Flush, since the last sequence was whole.
  EXPECT_FALSE(d.Pending());
}

TEST(KeyDecoder, UnknownSequencesAreDropped) {
  host::KeyDecoder d;
  BiosKey k;
  // A key number that stands for nothing and a terminal's report. Both must be used up to their
  // final byte; otherwise their digits would reach the door as typed keys ahead of the z.
  Feed(d, "\x1b[99~\x1b[?1;2cz");
  ASSERT_TRUE(d.Next(k));
  EXPECT_EQ(k.ascii, 'z');
  EXPECT_FALSE(d.Next(k));
}

// The parser alone: parameters and the final byte, and what it will not give a key to.
struct ParseCase {
  // The field used counts the bytes of the sequence from its ESC to its final byte, leaving out
  // what follows. The parameters count only where isKey is true.
  const char* name;
  std::string bytes;
  size_t used;  // 0: more bytes needed
  bool isKey;
  uint8_t final;
  std::vector<uint32_t> params;
};

class SequenceParserTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(SequenceParserTest, GivesParametersAndFinalByte) {
  const ParseCase& c = GetParam();
  host::ControlSequence seq;
  size_t used = host::ParseSequence(reinterpret_cast<const uint8_t*>(c.bytes.data()),
                                    c.bytes.size(), false, seq);
  EXPECT_EQ(used, c.used);
  // Nothing was consumed because the sequence is not whole, so there is no result to compare.
  if (!used) return;
  EXPECT_EQ(seq.isKey, c.isKey);
  EXPECT_EQ(seq.final, c.final);
  if (!seq.isKey) return;  // a report's parameters are nobody's
  EXPECT_EQ(std::vector<uint32_t>(seq.params, seq.params + seq.count), c.params);
}

// A parameter left empty counts as 0, so ";3" gives 0 and 3. What follows a colon is skipped:
// "104:72;3" gives 104 and 3, but all 11 bytes are used. In "Two" the x after the tilde stays
// unread, hence 6. A question mark in front or a blank before the final byte makes the sequence no
// key, yet its length is still given so that it can be passed over. In "LinuxConsole" the second
// bracket belongs to the opening, and B is the final byte.
INSTANTIATE_TEST_SUITE_P(
    Sequences, SequenceParserTest,
    ::testing::Values(ParseCase{"NoParameters", "\x1b[A", 3, true, 'A', {}},
                      ParseCase{"Two", "\x1b[5;5~x", 6, true, '~', {5, 5}},
                      ParseCase{"EmptyFirst", "\x1b[;3H", 5, true, 'H', {0, 3}},
                      ParseCase{"SubParametersSkipped", "\x1b[104:72;3u", 11, true, 'u', {104, 3}},
                      ParseCase{"HugeIsCapped", "\x1b[99999999~", 11, true, '~', {0xFFFF}},
                      ParseCase{"Ss3", "\x1bO2P", 4, true, 'P', {2}},
                      ParseCase{"RxvtDollar", "\x1b[2$", 4, true, '$', {2}},
                      ParseCase{"PrivateReport", "\x1b[?1;2c", 7, false, 'c', {}},
                      ParseCase{"Intermediate", "\x1b[1 q", 5, false, 'q', {}},
                      ParseCase{"CutShort", "\x1b[1;5", 0, false, 0, {}},
                      ParseCase{"LinuxConsole", "\x1b[[B", 4, true, 'B', {}}),
    [](const ::testing::TestParamInfo<ParseCase>& i) { return std::string(i.param.name); });

}  // namespace
