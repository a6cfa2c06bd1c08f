/*
 * Checks what a caller receives when ShowDisplayFile sends a text file. A test writes the file to
 * the host directory, queues the keys that answer the prompt, calls Show to run the display inside
 * RunInProgram, and then compares the output collected by Sent. The keys must be queued before
 * Show, because Show returns only when the display has ended. The cases cover the choice between
 * file versions, the end of the text, paging, a lost carrier and a file that is already open.
 */
#include "kit/console/file_display.h"

#include <gtest/gtest.h>

#include "kit/bbsfiles/bbs_files.h"
#include "tests/kit/session/session_fixture.h"
#include "tests/support/case_names.h"

namespace velkan {
namespace {

class FileDisplayTest : public SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    ConnectCaller();
    session.carrierCheck = false;
    session.timeLimitEnforced = false;
  }
  // Runs the display as a program, so that a key wait may end it.
  int Show(const char* name, bool withMore) {
    // The lambda holds its own copies of path and withMore. The return value is the exit level, 0
    // for a normal end.
    rt::CountedString path = DosPath(name);
    return RunInProgram([path, withMore] { ShowDisplayFile(path, withMore); }, false);
  }
  static std::string Lines(int n) {
    std::string s;
    for (int i = 1; i <= n; ++i) s += "line " + std::to_string(i) + "\r\n";
    return s;
  }
  // The search resumes one character after each hit, so overlapping matches would count too.
  static int Count(const std::string& s, const std::string& what) {
    int n = 0;
    for (size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + 1)) ++n;
    return n;
  }
};

struct ChoiceCase {
  bool ansi, exact, ans, asc;
  const char* shown;
};
void PrintTo(const ChoiceCase& c, std::ostream* os) {
  *os << (c.ansi ? "ANSI" : "no ANSI") << (c.exact ? ", exact name" : "") << (c.ans ? ", .ANS" : "")
      << (c.asc ? ", .ASC" : "");
}

class DisplayChoiceTest : public FileDisplayTest,
                          public ::testing::WithParamInterface<ChoiceCase> {};

TEST_P(DisplayChoiceTest, PicksTheVersion) {
  const ChoiceCase& c = GetParam();
  session.ansiEnabled = c.ansi;
  if (c.exact) WriteHostFile("TIMEOUT", "exact\r\n");
  if (c.ans) WriteHostFile("TIMEOUT.ANS", "ansi\r\n");
  if (c.asc) WriteHostFile("TIMEOUT.ASC", "plain\r\n");
  EXPECT_EQ(Show("TIMEOUT", false), 0);
  EXPECT_EQ(Sent(), std::string(c.shown));
}

// The bare name wins with or without ANSI. Otherwise a caller with ANSI gets .ANS and falls back
// to .ASC, while one without ANSI gets .ASC or nothing at all.
INSTANTIATE_TEST_SUITE_P(Choices, DisplayChoiceTest,
                         ::testing::Values(ChoiceCase{true, false, true, true, "ansi\r\n"},
                                           ChoiceCase{false, false, true, true, "plain\r\n"},
                                           ChoiceCase{true, true, true, true, "exact\r\n"},
                                           ChoiceCase{false, true, true, true, "exact\r\n"},
                                           ChoiceCase{true, false, false, true, "plain\r\n"},
                                           ChoiceCase{false, false, true, false, ""},
                                           ChoiceCase{true, false, false, false, ""}),
                         testsupport::PrintedName{});

TEST_F(FileDisplayTest, CodesInTheFileAreShownAsTheyStand) {
  SetFieldText(dropFile.userName, "Ann");
  session.ansiEnabled = true;
  WriteHostFile("DEMO", "@USERNAME@ |07 @X0F \x1b[1;31mred\r\n");
  EXPECT_EQ(Show("DEMO", false), 0);
  EXPECT_EQ(Sent(), "@USERNAME@ |07 @X0F \x1b[1;31mred\r\n");
}

// The line cut short by Ctrl-Z still goes out with a line end, although the file's own CR LF lies
// behind the mark.
TEST_F(FileDisplayTest, CtrlZEndsTheFile) {
  WriteHostFile("DEMO", "shown\x1ahidden\r\n");
  EXPECT_EQ(Show("DEMO", false), 0);
  EXPECT_EQ(Sent(), "shown\r\n");
}

TEST_F(FileDisplayTest, MoreComesAfterEvery23LinesWithPageLength24) {
  dropFile.pageLength = 24;
  WriteHostFile("LONG", Lines(50));
  Type("  ");  // two screenfuls, two keys
  EXPECT_EQ(Show("LONG", true), 0);
  const std::string out = Sent();
  // The 50 lines split into 23, 23 and 4, so the last part is too short for a third prompt.
  EXPECT_EQ(Count(out, "More [Y/n] >"), 2);
  std::string prompt = "\x1b[sMore [Y/n] >\x1b[u";
  EXPECT_NE(out.find("line 23\r\n" + prompt + "line 24"), std::string::npos) << out;
  EXPECT_NE(out.find("line 46\r\n" + prompt + "line 47"), std::string::npos) << out;
  EXPECT_NE(out.find("line 50\r\n"), std::string::npos);
}

TEST_F(FileDisplayTest, NoMoreWithoutAPageLengthOrWithoutMore) {
  dropFile.pageLength = 0;
  WriteHostFile("LONG", Lines(300));
  EXPECT_EQ(Show("LONG", true), 0);
  EXPECT_EQ(Count(Sent(), "More"), 0);
  ForgetSent();
  dropFile.pageLength = 24;
  EXPECT_EQ(Show("LONG", false), 0);
  EXPECT_EQ(Count(Sent(), "More"), 0);
}

// One less than the page length would be zero here, yet one line is shown per prompt. The prompt
// also follows the last line, which makes three.
TEST_F(FileDisplayTest, PageLengthOnePromptsAfterEveryLine) {
  dropFile.pageLength = 1;
  WriteHostFile("THREE", Lines(3));
  Type("yyy");
  EXPECT_EQ(Show("THREE", true), 0);
  EXPECT_EQ(Count(Sent(), "More [Y/n] >"), 3);
}

TEST_F(FileDisplayTest, NoStopsTheDisplayAndFlushes) {
  dropFile.pageLength = 24;
  WriteHostFile("LONG", Lines(50));
  // The n answers the prompt, and the X behind it is the typed-ahead key that must be gone
  // afterwards.
  Type("nX");
  EXPECT_EQ(Show("LONG", true), 0);
  const std::string out = Sent();
  EXPECT_EQ(Count(out, "More [Y/n] >"), 1);
  EXPECT_EQ(out.find("line 24"), std::string::npos);
  EXPECT_TRUE(out.ends_with("\x1b[sMore [Y/n] >\r\n")) << out;
  EXPECT_EQ(BytesWaiting(), 0u) << "input the caller typed ahead is discarded";
  EXPECT_GE(flushedOutput, 1);
}

TEST_F(FileDisplayTest, EmptyLineGoesThroughAsTextAndDoesNotCount) {
  dropFile.pageLength = 3;
  // Page length 3 allows two counted lines. These are a and b, so the prompt comes before c.
  WriteHostFile("GAPS", "a\r\n\r\nb\r\nc\r\n");
  Type(" ");
  EXPECT_EQ(Show("GAPS", true), 0);
  EXPECT_EQ(Sent(), "a\r\n\r\nb\r\n\x1b[sMore [Y/n] >\x1b[uc\r\n");
}

TEST_F(FileDisplayTest, LostCarrierEndsTheDisplaySilently) {
  session.carrierCheck = true;
  DropCarrier();
  WriteHostFile("DEMO", "text\r\n");
  EXPECT_EQ(Show("DEMO", false), 0);
  EXPECT_EQ(Sent(), "");
}

TEST_F(FileDisplayTest, FileHeldByAnotherProgramIsStillShown) {
  WriteHostFile("DEMO", "shared\r\n");
  rt::FileRec other;
  rt::FileMode = 0x42;  // the other program lets everyone in
  rt::Assign(other, DosPath("DEMO"));
  rt::Reset(other, 1);
  // FileMode is global and applies to later opens, so the default 2 is put back before the display
  // opens the file itself.
  rt::FileMode = 2;
  EXPECT_EQ(Show("DEMO", false), 0);
  EXPECT_EQ(Sent(), "shared\r\n");
  rt::Close(other);
}

}  // namespace
}  // namespace velkan
