/*
 * Checks what the end of a door program does: a body runs under RunInProgram and returns, halts,
 * fails or throws, and the kit's exit work follows before the error level comes back. The tests
 * then look at what that work left behind: the drop file with its new time left, the bytes sent to
 * the caller, the local screen and the port. LoadRecords has to come first where a write-back is
 * expected, as records that were never loaded are not written.
 */
#include "kit/session/session_exit.h"

#include <gtest/gtest.h>

#include <new>
#include <stdexcept>
#include <vector>

#include "kit/session/key_input.h"
#include "pc/node_status.h"
#include "rt/exit.h"
#include "tests/kit/session/session_fixture.h"
#include "tests/support/case_names.h"

namespace velkan {
namespace {

struct ErrorLineCase {
  uint8_t code;
  const char* line;
};
void PrintTo(const ErrorLineCase& c, std::ostream* os) {
  *os << "error " << int(c.code);
}

class RuntimeErrorLineTest : public SessionTest,
                             public ::testing::WithParamInterface<ErrorLineCase> {};

TEST_P(RuntimeErrorLineTest, NamesCategoryMessageAndAddress) {
  ConnectCaller();
  session.carrierCheck = false;
  rt::ErrorAddr = pc::FarPtr(0x0000, 0x1A2B);
  WriteRuntimeErrorLine(GetParam().code);
  EXPECT_EQ(Sent(), std::string(GetParam().line) + " at 0000:1A2B\r\n");
  // ErrorAddr is global, so it is set back for the tests that follow.
  rt::ErrorAddr = pc::kNil;
}

// The range of the code gives the category: 99 is still a DOS error and 100 already an I/O error.
// A code without a message of its own gets the general word yet keeps its category, as 149 does;
// 0, 250 and 255 belong to no category.
INSTANTIATE_TEST_SUITE_P(
    Errors, RuntimeErrorLineTest,
    ::testing::Values(ErrorLineCase{2, "  DOS ERROR: File not found"},
                      ErrorLineCase{17, "  DOS ERROR: Can't rename across drives"},
                      ErrorLineCase{99, "  DOS ERROR: Unkown."},
                      ErrorLineCase{100,
                                    "  I/O ERROR: Disk read error, read past eof on Typed File"},
                      ErrorLineCase{149, "  I/O ERROR: Unkown."},
                      ErrorLineCase{152, "  CRITICAL ERROR: Drive not ready"},
                      ErrorLineCase{201, "  FATAL ERROR: Range check"},
                      ErrorLineCase{203, "  FATAL ERROR: Heap overflow (Not enough memory to run)"},
                      ErrorLineCase{0, "  UNKNOWN ERROR: Unkown."},
                      ErrorLineCase{250, "  UNKNOWN ERROR: Unkown."},
                      ErrorLineCase{255, "  UNKNOWN ERROR: Unkown."}),
    testsupport::PrintedName{});

class SessionExitTest : public SessionTest {
 protected:
  // A session as start-up leaves it after loading both records from the folder.
  void LoadRecords(int16_t minutes) {
    session.bbsDirectory = FolderDirectory();
    dropFile.timeLeftMinutes = minutes;
    SetFieldText(dropFile.userName, "Ann Caller");
    WriteHostFile("PCEDOOR.DA0", Bytes(dropFile));
    SetFieldText(bbsConfig.boardName, "The Board");
    WriteHostFile("EXPRESS.CF0", Bytes(bbsConfig));
    LoadDropFile();
    LoadBbsConfig();
    ASSERT_TRUE(session.dropFileLoaded && session.configLoaded);
    beforeDrop = ReadHostFile("PCEDOOR.DA0");
    beforeConfig = ReadHostFile("EXPRESS.CF0");
  }
  int16_t TimeLeftOnDisk() {
    std::string d = ReadHostFile("PCEDOOR.DA0");
    // The field is two bytes at offset 1317, low byte first: 0x14 and 0x00 give 20. The unsigned
    // casts keep a low byte of 0x80 or more from spilling its sign into the high one.
    return int16_t(uint8_t(d[1317]) | (uint8_t(d[1318]) << 8));
  }
  std::string beforeDrop, beforeConfig;
};

TEST_F(SessionExitTest, NormalEndWritesTheTimeLeftBackAndNothingElse) {
  LoadRecords(30);
  // The clock is moved in microseconds; this makes ten minutes, so 30 minutes left become 20.
  pc::AdvanceClock(int64_t(10) * 60 * 1000000);
  EXPECT_EQ(RunInProgram([] {}), 0);
  std::string after = ReadHostFile("PCEDOOR.DA0");
  ASSERT_EQ(after.size(), beforeDrop.size());
  for (size_t i = 0; i < after.size(); ++i) {
    if (i != 1317 && i != 1318) {
      ASSERT_EQ(after[i], beforeDrop[i]) << "byte " << i;
    }
  }
  EXPECT_EQ(TimeLeftOnDisk(), 20);
  EXPECT_EQ(ReadHostFile("EXPRESS.CF0"), beforeConfig);
  EXPECT_EQ(rt::FileMode, 2);
}

TEST_F(SessionExitTest, WithoutTheTimeLimitTheDropFileGoesBackAsItCame) {
  LoadRecords(30);
  // With the limit off the ten minutes are not charged, so the file keeps its 30.
  session.timeLimitEnforced = false;
  pc::AdvanceClock(int64_t(10) * 60 * 1000000);
  EXPECT_EQ(RunInProgram([] {}), 0);
  EXPECT_EQ(ReadHostFile("PCEDOOR.DA0"), beforeDrop);
}

TEST_F(SessionExitTest, RecordsNeverLoadedAreNeverWritten) {
  // There is no LoadRecords here: a write-back would replace these five bytes with a full record.
  WriteHostFile("PCEDOOR.DA0", "short");
  EXPECT_EQ(RunInProgram([] {}), 0);
  EXPECT_EQ(ReadHostFile("PCEDOOR.DA0"), "short");
}

TEST_F(SessionExitTest, HaltCodeIsTheErrorLevelAndRecordsStillGoBack) {
  LoadRecords(30);
  pc::AdvanceClock(int64_t(5) * 60 * 1000000);
  EXPECT_EQ(RunInProgram([] { rt::Halt(1); }), 1);
  EXPECT_EQ(TimeLeftOnDisk(), 25);
}

TEST_F(SessionExitTest, RuntimeErrorIsReportedFramedAndEndsWithZero) {
  LoadRecords(30);
  ConnectCaller();
  session.carrierCheck = false;
  session.ansiEnabled = true;
  int level = RunInProgram([&] { rt::RunError(2); });
  // A reported error ends with 0, not with its number 2, and ErrorAddr is cleared.
  EXPECT_EQ(level, 0);
  EXPECT_TRUE(rt::ErrorAddr.IsNil());
  const std::string out = Sent();
  EXPECT_NE(out.find("\x1b[2J\x1b[H\r\n\r\n\r\n  * Velkan has trapped a runtime error.\r\n\r\n"),
            std::string::npos);
  EXPECT_NE(out.find("  let an error in a door ruine your bbs.\r\n\r\n"), std::string::npos);
  // Both rules are 65 columns wide after the indent: 7, 21 for the title and 37 here, 65 in the
  // lower one. 0xC4 is the horizontal line of code page 437.
  std::string upper =
      "  " + std::string(7, '\xC4') + "[ ERROR INFORMATION ]" + std::string(37, '\xC4') + "\r\n";
  std::string lower = "  " + std::string(65, '\xC4') + "\r\n\r\n\r\n";
  size_t u = out.find(upper);
  ASSERT_NE(u, std::string::npos) << out;
  size_t line = out.find("  DOS ERROR: File not found at ", u);
  ASSERT_EQ(line, u + upper.size());
  size_t l = out.find(lower, line);
  ASSERT_NE(l, std::string::npos);
  // The lower rule has to start right after the error line. Just the length is compared, so the
  // digits of the address may vary.
  EXPECT_EQ(l - line, std::string("  DOS ERROR: File not found at 0000:0000\r\n").size());
  EXPECT_EQ(TimeLeftOnDisk(), 30) << "the drop file is written back before the report";
  EXPECT_TRUE(PortClosed());
}

// An exception the door lets escape is a runtime error like any other: the report, the
// write-back and that path's exit code, and the node's end names what it said.
TEST_F(SessionExitTest, AnEscapedExceptionIsARuntimeErrorWithItsText) {
  LoadRecords(30);
  ConnectCaller();
  session.carrierCheck = false;
  pc::AdvanceClock(int64_t(4) * 60 * 1000000);
  int level = RunInProgram([&] { throw std::runtime_error("wall file is corrupt"); });
  EXPECT_EQ(level, 0);
  EXPECT_EQ(TimeLeftOnDisk(), 26) << "the drop file was not written back";
  const std::string out = Sent();
  EXPECT_NE(out.find("  * Velkan has trapped a runtime error."), std::string::npos) << out;
  EXPECT_NE(out.find("  FATAL ERROR: Unhandled exception at "), std::string::npos) << out;
  EXPECT_EQ(pc::nodeStatus.endReason, pc::NodeEnd::kRuntimeError);
  std::string detail(reinterpret_cast<const char*>(pc::nodeStatus.endDetail.text),
                     pc::nodeStatus.endDetail.length);
  // 217 is the number an escaped exception is given, and the words at the end are its what() text.
  EXPECT_EQ(detail, "runtime error 217, C++ exception: wall file is corrupt");
  EXPECT_TRUE(PortClosed());
}

TEST_F(SessionExitTest, AnExceptionWithoutTheReportEndsWithItsNumber) {
  LoadRecords(30);
  session.reportRuntimeErrors = false;
  // With the report off the exit code is the exception's number, where the reported one above
  // ended with 0; the drop file is written back in both cases.
  EXPECT_EQ(RunInProgram([&] { throw std::bad_alloc(); }), rt::kUnhandledException);
  EXPECT_EQ(TimeLeftOnDisk(), 30);
  EXPECT_EQ(std::string(rt::ExceptionText()), std::bad_alloc().what());
  EXPECT_EQ(RunInProgram([] {}), 0);
  EXPECT_EQ(std::string(rt::ExceptionText()), "") << "the next run starts clean";
}

TEST_F(SessionExitTest, LocalExitTouchesNoPort) {
  ConnectCaller();
  // A port is open, yet local mode makes the exit leave it open and its input unflushed.
  session.localMode = true;
  session.carrierCheck = false;
  EXPECT_EQ(RunInProgram([] {}), 0);
  EXPECT_FALSE(PortClosed());
  EXPECT_EQ(flushedInput, 0);
}

TEST_F(SessionExitTest, RemoteExitFlushesAndClosesThePort) {
  ConnectCaller();
  EXPECT_EQ(RunInProgram([] {}), 0);
  EXPECT_TRUE(PortClosed());
  EXPECT_EQ(flushedInput, 1);
  // The exit also turns the carrier check off and sets the handle to nil, so later code finds no
  // port to use.
  EXPECT_FALSE(session.carrierCheck);
  EXPECT_TRUE(session.callerPort.IsNil());
}

TEST_F(SessionExitTest, ExitRestoresTheTextAttribute) {
  session.savedTextAttr = 0x1E;
  session.savedVideoMode = pc::VideoMode();
  rt::TextAttr = 0x4F;
  EXPECT_EQ(RunInProgram([] {}), 0);
  EXPECT_EQ(rt::TextAttr, 0x1E);
}

TEST_F(SessionExitTest, EndSessionEndsWithZero) {
  EXPECT_EQ(RunInProgram([] { EndSession(); }), 0);
}

TEST_F(SessionExitTest, EndSessionHangsUpARemoteCall) {
  ConnectCaller();
  // The clock runs at sixty times real speed, so that waits counted by it are short.
  pc::StartClockAt(pc::ClockNow(), 60);
  // DTR as the line sees it after each change the kit asks the driver for.
  static std::vector<bool> dtr;
  // Static variables can be used in the lambda below without a capture. They outlive the test,
  // hence the clear before use.
  static pc::ScriptedLine* line;
  dtr.clear();
  line = &CallerLine();
  ASSERT_TRUE(line->Dtr());
  portDriver.SetModemLines = [](ComPort port, bool d, bool r) {
    UartSetModemLines(port, d, r);
    dtr.push_back(line->Dtr());
  };
  EXPECT_EQ(RunInProgram([] { EndSession(); }), 0);
  ASSERT_GE(dtr.size(), 2u);
  // DTR drops, which tells a modem to hang up, and is then raised again, so the line is not left
  // with it low.
  EXPECT_FALSE(dtr[0]);
  EXPECT_TRUE(dtr[1]);
  EXPECT_TRUE(PortClosed());
}

TEST_F(SessionExitTest, AbnormalTerminationReportsOnTheLocalScreenOnly) {
  ConnectCaller();
  EXPECT_EQ(RunInProgram([] { AbnormalTermination(1, ""); }), 1);
  EXPECT_TRUE(ScreenHas("Velkan 2.67: Abnormal termination."));
  EXPECT_TRUE(ScreenHas("ERROR #1 Unknown or incorrect argument on command line."));
  EXPECT_TRUE(ScreenHas("Use /? or -? for help with command line switches..."));
  // The caller is connected but gets nothing; the number 1 picks the error text and is the exit
  // code too.
  EXPECT_EQ(Sent(), "");
}

TEST_F(SessionExitTest, AbnormalTerminationForTheNodeValue) {
  EXPECT_EQ(RunInProgram([] { AbnormalTermination(2, ""); }), 2);
  EXPECT_TRUE(ScreenHas("ERROR #2 Invalid or missing value in -N:x. \"x\" should be 0..9"));
}

TEST_F(SessionExitTest, FatalPortErrorGivesTheCode) {
  // The code is both shown in decimal and used as the error level, and the text is printed as
  // given.
  EXPECT_EQ(RunInProgram([] { FatalPortError(201, "Failed to open port..."); }), 201);
  EXPECT_TRUE(ScreenHas("Failed to open port..."));
  EXPECT_TRUE(ScreenHas("Error code: 201"));
}

}  // namespace
}  // namespace velkan
