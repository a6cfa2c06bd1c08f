// What the output pipeline sends the caller when the codes and macros of a text expand
// past 255 characters, and what a clear screen sends with and without ANSI.
#include "kit/output/output_pipeline.h"

#include <gtest/gtest.h>

#include <string>

#include "kit/output/colour_codes.h"
#include "tests/kit/session/session_fixture.h"

namespace velkan {
namespace {

class OutputPipelineTest : public SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    ConnectCaller();
    session.carrierCheck = false;
    session.ansiEnabled = true;
  }
};

// "|09R|10a|11i..." (each letter in its colour) and the bytes it must become.
struct Rainbow {
  std::string source, expanded;
};
Rainbow MakeRainbow(int letters) {
  Rainbow r;
  for (int i = 0; i < letters; ++i) {
    int colour = 9 + i % 7;
    char code[4] = {'|', char('0' + colour / 10), char('0' + colour % 10), 0};
    char letter = char('A' + i % 26);
    r.source += std::string(code) + letter;
    r.expanded += (AnsiForegroundCode(uint8_t(colour)) + "m").Std() + letter;
  }
  return r;
}

TEST_F(OutputPipelineTest, ARainbowLineThatExpandsPast255GoesOutWhole) {
  Rainbow r = MakeRainbow(60);  // 240 characters, 540 once expanded
  ASSERT_GT(r.expanded.size(), 255u);
  DoorWriteLn(rt::CountedString(r.source));
  EXPECT_EQ(Sent(), r.expanded + "\r\n");
}

TEST_F(OutputPipelineTest, MacrosThatExpandPast255GoOutWhole) {
  SetFieldText(dropFile.userName, "Annabel Lee Caller of Far Away");
  std::string source, expected;
  for (int i = 0; i < 10; ++i) {
    source += "@USERNAME@ ";
    expected += "Annabel Lee Caller of Far Away ";
  }
  source += "|14!";
  expected += "\x1b[0;1;33m!";
  DoorWrite(rt::CountedString(source));
  EXPECT_EQ(Sent(), expected);
}

TEST_F(OutputPipelineTest, AShortLineKeepsItsBytes) {
  DoorWriteLn("|14Top |09uploader");
  EXPECT_EQ(Sent(), "\x1b[0;1;33mTop \x1b[0;1;34muploader\r\n");
}

// A pass that must cut its text cuts it between characters: no half sequence.
TEST(ColourCodeCut, APipeCodeThatDoesNotFitIsLeftOutWhole) {
  session.ansiEnabled = true;
  Rainbow r = MakeRainbow(60);
  rt::CountedString text(r.source);
  EXPECT_TRUE(TranslatePipeCodes(text));
  std::string got = text.Std();
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got, r.expanded.substr(0, got.size()));
  EXPECT_EQ(r.expanded[got.size()], '\x1b')
      << "cut inside a sequence: " << got.substr(got.size() - 12);
  session.ansiEnabled = false;
}

struct ClearCase {
  const char* name;
  bool ansi;
  const char* sent;
};

class ClearScreenTest : public OutputPipelineTest,
                        public ::testing::WithParamInterface<ClearCase> {};

TEST_P(ClearScreenTest, SendsTheClearThatTheCallersTerminalTakes) {
  session.ansiEnabled = GetParam().ansi;
  DoorWrite("Old text");
  ForgetSent();
  DoorClearScreen();
  DoorWrite("X");
  EXPECT_EQ(Sent(), GetParam().sent);
  EXPECT_EQ(host::ScreenRowText(host::VideoScreen(), 0).substr(0, 8), "X       ")
      << "the local screen is cleared and its cursor home either way";
}

INSTANTIATE_TEST_SUITE_P(Ansi, ClearScreenTest,
                         ::testing::Values(ClearCase{"AnsiOn", true, "\x1b[2J\x1b[HX"},
                                           ClearCase{"AnsiOff", false, "X"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velkan
