/*
 * Exercises typed files, text files and the pending I/O error on files made through the DOS
 * fixture. The fixture turns I/O checking off, so a failed call leaves its number for IOResult to
 * fetch and clear. That one pending number is shared by the file calls, which is why the tests
 * read it between groups of them. One test turns checking back on and sees the program end
 * instead. The last tests put something else behind a text file: a sink for standard output, and a
 * driver with its own functions.
 */
#include "rt/files.h"

#include "rt/exit.h"
#include "tests/pc/dos_fixture.h"

namespace {

class Files : public dostest::DosFixture {
 protected:
  void SetUp() override {
    DosFixture::SetUp();
    // Off, so that a failing call stores its number instead of ending the program. The IOResult
    // call below drops an error left from before the test.
    rt::IoChecking = false;
    rt::FileMode = 2;
    rt::IOResult();
  }
  void TearDown() override {
    rt::IoChecking = true;
    rt::IOResult();
    DosFixture::TearDown();
  }
};

struct Rec {
  uint8_t bytes[10];
};

TEST_F(Files, TypedRecordsRoundTripAndAShortReadIs100) {
  rt::FileRec f;
  rt::Assign(f, "recs.dat");
  rt::Rewrite(f, sizeof(Rec));
  ASSERT_EQ(rt::IOResult(), 0);
  Rec r{};
  for (uint8_t i = 0; i < 3; ++i) {
    std::memset(r.bytes, 'a' + i, sizeof r.bytes);
    rt::WriteRecord(f, &r);
  }
  // Sizes and positions count records: 30 bytes are 3 records of 10. Seek to 1 reaches the second
  // record, filled with 'b', and reading it moves the position on to 2.
  EXPECT_EQ(rt::FileSize(f), 3);
  rt::Seek(f, 1);
  rt::ReadRecord(f, &r);
  EXPECT_EQ(r.bytes[0], 'b');
  EXPECT_EQ(rt::FilePos(f), 2);
  EXPECT_FALSE(rt::Eof(f));
  rt::Close(f);
  EXPECT_EQ(rt::IOResult(), 0);

  MakeFile("short.dat", "12345");
  rt::Assign(f, "SHORT.DAT");
  rt::Reset(f, sizeof(Rec));
  ASSERT_EQ(rt::IOResult(), 0);
  // Opening does not mind the length; only this read finds 5 bytes where a record takes 10.
  rt::ReadRecord(f, &r);
  EXPECT_EQ(rt::IOResult(), 100);
  rt::Close(f);
}

TEST_F(Files, ErrorsWaitInIoResultAndBlockFurtherOperations) {
  rt::FileRec f;
  rt::Assign(f, "missing.dat");
  rt::Reset(f, 16);
  // Peeking leaves the error pending, and that is what makes the Rewrite below do nothing. So g
  // never gets opened, and closing it gives 103.
  EXPECT_EQ(rt::PeekIOResult(), 2);
  rt::FileRec g;
  rt::Assign(g, "made.dat");
  rt::Rewrite(g, 16);  // skipped: the error has not been read yet
  EXPECT_FALSE(std::filesystem::exists(HostPath("made.dat")));
  EXPECT_EQ(rt::IOResult(), 2);
  EXPECT_EQ(rt::IOResult(), 0);
  rt::Close(g);
  EXPECT_EQ(rt::IOResult(), 103);
  rt::TextRec t;
  rt::ReadChar(t);  // never assigned
  EXPECT_EQ(rt::IOResult(), 102);
}

TEST_F(Files, IoCheckingOnEndsTheProgramWithTheErrorNumber) {
  static std::string report;
  report.clear();
  rt::SetReportWriter([](const char* t) { report += t; });
  rt::IoChecking = true;
  int code = rt::RunProgram([] {
    rt::FileRec f;
    rt::Assign(f, "nothere.dat");
    rt::Reset(f, 1);
  });
  rt::SetReportWriter(nullptr);
  EXPECT_EQ(code, 2);
  EXPECT_EQ(report.rfind("Runtime error 2 at ", 0), 0u);
}

TEST_F(Files, TextLinesAcrossBufferBoundaries) {
  std::string content;
  std::vector<std::string> lines;
  for (int i = 0; i < 40; ++i) {
    std::string line(size_t(i * 7 % 130), char('A' + i % 26));
    lines.push_back(line);
    content += line + (i % 3 == 0 ? "\n" : "\r\n");
  }
  content += "last without end";
  lines.push_back("last without end");
  MakeFile("TEXT.TXT", content);
  rt::TextRec t;
  rt::AssignText(t, "text.txt");
  rt::ResetText(t);
  ASSERT_EQ(rt::IOResult(), 0);
  rt::CountedString s;
  for (const std::string& want : lines) {
    ASSERT_FALSE(rt::EofText(t));
    rt::ReadLine(t, s);
    EXPECT_EQ(s.Std(), want);
  }
  EXPECT_TRUE(rt::EofText(t));
  // Reading on past the end gives ^Z and raises no error.
  EXPECT_EQ(rt::ReadChar(t), 0x1A);
  rt::CloseText(t);
  EXPECT_EQ(rt::IOResult(), 0);
}

TEST_F(Files, TextWriteAppendAndTheEndOfText) {
  rt::TextRec t;
  rt::AssignText(t, "out.txt");
  rt::RewriteText(t);
  std::string big(300, 'x');
  rt::WriteText(t, rt::CountedString(std::string_view(big).substr(0, 200)));
  rt::WriteLine(t, "!");
  rt::CloseText(t);
  MakeFile("z.txt", std::string("one\r\n") + char(0x1A));
  rt::AssignText(t, "Z.TXT");
  rt::AppendText(t);
  rt::WriteLine(t, "two");
  rt::CloseText(t);
  EXPECT_EQ(rt::IOResult(), 0);
  EXPECT_EQ(FileText("out.txt"), std::string(200, 'x') + "!\r\n");
  EXPECT_EQ(FileText("z.txt"), "one\r\ntwo\r\n");  // the ^Z gave way

  rt::AssignText(t, "z.txt");
  rt::ResetText(t);
  rt::WriteText(t, "no");
  EXPECT_EQ(rt::IOResult(), 105);
  // The refused write did not move the reading position: it is still before the "o" of "one".
  EXPECT_TRUE(rt::EolnText(t) == false);
  rt::CloseText(t);
  rt::AssignText(t, "absent.txt");
  rt::ResetText(t);
  EXPECT_EQ(rt::IOResult(), 2);
  EXPECT_EQ(t.mode, rt::fmClosed);
}

TEST_F(Files, StandardOutputWritesAtOnce) {
  static std::string captured;
  captured.clear();
  pc::SetStdoutSink(
      [](const uint8_t* p, size_t n) { captured.append(reinterpret_cast<const char*>(p), n); });
  rt::InitStandardFiles();
  rt::WriteText(rt::Output, "hello");
  EXPECT_EQ(captured, "hello");
  rt::WriteLine(rt::Output, "");
  EXPECT_EQ(captured, "hello\r\n");
  pc::SetStdoutSink(nullptr);
}

// A driver of the program's own, as a shared-text-file unit installs.
uint16_t CountingOpen(rt::TextRec& t) {
  t.inOutFunc = [](rt::TextRec& x) -> uint16_t {
    // The counter reads 0 and 1 on the first two calls, which deliver one line each. From the
    // third call on the buffer comes back empty, and that means the end of the text.
    if (x.userData[0]++ >= 2) {
      x.bufEnd = x.bufPos = 0;
      return 0;
    }
    std::memcpy(x.buffer, "ab\r\n", 4);
    x.bufPos = 0;
    x.bufEnd = 4;
    return 0;
  };
  t.closeFunc = [](rt::TextRec&) -> uint16_t { return 0; };
  return t.mode == rt::fmInput ? 0 : 5;
}

TEST_F(Files, OwnDriversGoThroughTheFourActions) {
  rt::TextRec t;
  rt::AssignText(t, "");
  t.openFunc = CountingOpen;
  rt::RewriteText(t);
  EXPECT_EQ(rt::IOResult(), 5);  // the driver's error is the result
  EXPECT_EQ(t.mode, rt::fmClosed);
  rt::ResetText(t);
  rt::CountedString s;
  int n = 0;
  while (!rt::EofText(t)) {
    rt::ReadLine(t, s);
    EXPECT_EQ(s.Std(), "ab");
    ++n;
  }
  EXPECT_EQ(n, 2);
  rt::CloseText(t);
  EXPECT_EQ(rt::IOResult(), 0);
}

}  // namespace
