// The sysop tool's key names, as tmux names them, turned into the BIOS keys the door's
// key decoder makes of what a terminal sends for them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/case_names.h"
#include "tools/velkan/monitor_client.h"

namespace {

using host::BiosKey;
using testsupport::PrintTo;

// Checks how key names and literal text become BIOS keys, each made of an ASCII code, a scan code
// and shift flags. Each table row goes through KeysOfName and must give exactly one key: C-a, for
// instance, gives ASCII 0x01, scan code 0x1E and the Ctrl flag 0x04, while S-Up has no ASCII code,
// only 0x48 with 0x02. Two plain tests cover refused names and KeysOfText.
struct NameCase {
  const char* name;
  const char* key;
  BiosKey expected;
};

class KeyNames : public ::testing::TestWithParam<NameCase> {};

TEST_P(KeyNames, GiveTheKeyATerminalWouldSend) {
  std::vector<BiosKey> keys;
  std::string error;
  ASSERT_TRUE(velkan_tool::KeysOfName(GetParam().key, keys, &error)) << error;
  // This has to stop the test on failure, because the lines below index the first key. They
  // compare as int so that a mismatch prints numbers, not control characters.
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(int(keys[0].ascii), int(GetParam().expected.ascii));
  EXPECT_EQ(int(keys[0].scan), int(GetParam().expected.scan));
  EXPECT_EQ(int(keys[0].shift), int(GetParam().expected.shift));
}

// Scan codes and shift flags as the BIOS has them: 02h left Shift, 04h Ctrl, 08h Alt.
INSTANTIATE_TEST_SUITE_P(Tmux, KeyNames,
                         ::testing::Values(NameCase{"F1", "F1", {0, 0x3B, 0}},
                                           NameCase{"F10", "F10", {0, 0x44, 0}},
                                           NameCase{"ShiftUp", "S-Up", {0, 0x48, 0x02}},
                                           NameCase{"ShiftPPage", "S-PPage", {0, 0x49, 0x02}},
                                           NameCase{"ShiftInsert", "S-IC", {0, 0x52, 0x02}},
                                           NameCase{"ShiftEnd", "S-End", {0, 0x4F, 0x02}},
                                           NameCase{"AltC", "M-c", {0, 0x2E, 0x08}},
                                           NameCase{"AltH", "M-h", {0, 0x23, 0x08}},
                                           NameCase{"Enter", "Enter", {0x0D, 0x1C, 0}},
                                           NameCase{"Escape", "Escape", {0x1B, 0x01, 0}},
                                           NameCase{"Letter", "y", {'y', 0x15, 0}},
                                           NameCase{"CtrlA", "C-a", {0x01, 0x1E, 0x04}}),
                         testsupport::CaseName());

TEST(KeyNames, UnknownNamesAreRefusedWithTheName) {
  std::vector<BiosKey> keys;
  std::string error;
  EXPECT_FALSE(velkan_tool::KeysOfName("F99", keys, &error));
  EXPECT_NE(error.find("\"F99\""), std::string::npos) << error;
  EXPECT_FALSE(velkan_tool::KeysOfName("X-y", keys, &error));
  EXPECT_FALSE(velkan_tool::KeysOfName("", keys, &error));
  // The same vector goes through all three refused calls, so a refusal must not leave part of a
  // key behind.
  EXPECT_TRUE(keys.empty());
}

TEST(KeyNames, LiteralTextIsEveryCharacterAndALineEndIsEnter) {
  // The line feed 0x0A turns into 0x0D, the same ASCII code that the name Enter gives in the table
  // above.
  std::vector<BiosKey> keys = velkan_tool::KeysOfText("ab\n");
  ASSERT_EQ(keys.size(), 3u);
  EXPECT_EQ(keys[0].ascii, 'a');
  EXPECT_EQ(keys[1].ascii, 'b');
  EXPECT_EQ(keys[2].ascii, 0x0D);
}

}  // namespace
