// The output calls with std::string and std::string_view: short ones as the kit's texts,
// long ones whole, with no code cut between two pieces.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "kit/output/output_pipeline.h"
#include "kit/output/plain_output.h"
#include "tests/kit/session/session_fixture.h"

namespace velkan {
namespace {

class StringOutputTest : public SessionTest {
 protected:
  std::string SentBy(std::function<void()> body) {
    ForgetSent();
    EXPECT_EQ(RunInProgram(std::move(body), false), 0);
    return Sent();
  }
};

TEST_F(StringOutputTest, ShortStringsGoAsTheirCountedTexts) {
  ConnectCaller();
  session.ansiEnabled = true;
  std::string s = "|14yellow";
  std::string_view v = "|14yellow";
  std::string counted = SentBy([] { DoorWrite(rt::CountedString("|14yellow")); });
  EXPECT_EQ(SentBy([&] { DoorWrite(s); }), counted);
  EXPECT_EQ(SentBy([&] { DoorWrite(v); }), counted);
  EXPECT_EQ(SentBy([&] { DoorWriteLn(s); }), counted + "\r\n");
}

// Every place a code could straddle the first piece's end: the text comes out whole, each
// code turned into its colour, none left as text.
TEST_F(StringOutputTest, LongTextGoesWholeWithNoCodeCut) {
  ConnectCaller();
  session.ansiEnabled = true;
  for (size_t at = 250; at <= 256; ++at) {
    std::string text(at, 'a');
    text += "|14";
    text += std::string(300, 'b');
    text += "@X0F";
    text += std::string(10, 'c');
    std::string sent = SentBy([&] { DoorWriteLn(text); });
    EXPECT_EQ(sent.find('|'), std::string::npos) << at;
    EXPECT_EQ(sent.find("@X"), std::string::npos) << at;
    std::string plain;
    for (size_t i = 0; i < sent.size(); ++i) {
      if (sent[i] == '\x1b') {
        while (i < sent.size() && sent[i] != 'm') ++i;
        continue;
      }
      plain += sent[i];
    }
    EXPECT_EQ(plain, std::string(at, 'a') + std::string(300, 'b') + std::string(10, 'c') + "\r\n")
        << at;
  }
}

TEST_F(StringOutputTest, LongVerbatimGoesWhole) {
  ConnectCaller();
  std::string text(700, 'v');
  text[300] = '|';
  EXPECT_EQ(SentBy([&] { DoorWriteVerbatim(text); }), text);
}

}  // namespace
}  // namespace velkan
