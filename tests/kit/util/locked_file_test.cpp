// The locked append and record update on a real file in a real folder, against another
// program's real lock: the wait, the word to the caller, the time-out that leaves the
// file alone, the carrier watch.
#include "kit/util/locked_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "kit/output/kit_texts.h"
#include "pc/clock.h"
#include "tests/kit/session/session_fixture.h"

namespace velkan {
namespace {

// A session whose files can also be locked from the host side with flock. Such a lock belongs to
// the open that took it, so it conflicts with the door's own open even inside one process.
class LockedFileTest : public SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    // The base set-up starts the clock at rate 0, standing still, and a time-out counted on it
    // would not elapse; rate 1 lets it run on from the same time.
    pc::StartClockAt(pc::ClockNow(), 1);  // the waits count real ticks
  }
  void TearDown() override {
    // The join comes first: the thread still unlocks by descriptor number, and a joinable
    // std::thread may not be destroyed. The close then drops a lock held with 0 seconds.
    if (holder.joinable()) holder.join();
    if (heldFd >= 0) close(heldFd);
    heldFd = -1;
    SessionTest::TearDown();
  }

  // Another program's shared lock on the file (a reader asking that it not change),
  // let go after `seconds` (0: held until the test ends).
  void HoldShared(const std::string& name, double seconds) {
    // The file must exist, since this open does not create it. A failed assertion leaves only this
    // helper, so the test itself would run on.
    heldFd = open((folder / name).c_str(), O_RDONLY);
    ASSERT_GE(heldFd, 0);
    ASSERT_EQ(flock(heldFd, LOCK_SH), 0);
    if (seconds > 0)
      holder = std::thread([fd = heldFd, seconds] {
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        flock(fd, LOCK_UN);
      });
  }

  uint16_t AppendLine(const char* line, LockWait wait = LockWait{}) {
    uint16_t result = 0xFFFF;
    EXPECT_EQ(RunInProgram([&] { result = DoorAppendLineLocked("WALL.DAT", line, wait); }, false),
              0);
    return result;
  }

  int heldFd = -1;
  std::thread holder;
};

TEST_F(LockedFileTest, AppendMakesTheFileThenAddsToIt) {
  EXPECT_EQ(AppendLine("first"), 0);
  EXPECT_EQ(AppendLine("second"), 0);
  EXPECT_EQ(ReadHostFile("WALL.DAT"), "first\r\nsecond\r\n");
}

TEST_F(LockedFileTest, AppendWaitsForAnotherProgramsLockAndTellsTheCaller) {
  ConnectCaller();
  WriteHostFile("WALL.DAT", "old line\r\n");
  HoldShared("WALL.DAT", 1.0);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(AppendLine("new line"), 0);
  // The holder's second begins before the start time is taken, so the measured wait may fall a
  // little short of 1000 ms.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
  EXPECT_EQ(ReadHostFile("WALL.DAT"), "old line\r\nnew line\r\n");
  std::string busy = KitText(KitTextId::kFileBusy).Std();
  std::string sent = Sent();
  // Equality, not a search: the message goes out once in the whole wait, and the appended line is
  // not echoed.
  EXPECT_EQ(sent, busy + "\r\n");
}

TEST_F(LockedFileTest, AppendGivesUpAfterItsTimeAndLeavesTheFile) {
  WriteHostFile("WALL.DAT", "old line\r\n");
  HoldShared("WALL.DAT", 0);
  LockWait wait;
  wait.timeoutSeconds = 1;
  wait.tellCaller = false;
  EXPECT_EQ(AppendLine("lost", wait), lockBusyError);
  EXPECT_EQ(ReadHostFile("WALL.DAT"), "old line\r\n");
}

TEST_F(LockedFileTest, AppendIntoAMissingFolderFailsWithItsError) {
  uint16_t result = 0;
  EXPECT_EQ(RunInProgram([&] { result = DoorAppendLineLocked("NOPE\\WALL.DAT", "x"); }, false), 0);
  // DOS error 3 is path not found, as opposed to 2 for a missing file.
  EXPECT_EQ(result, 3);
}

TEST_F(LockedFileTest, CallerGoneWhileTheFileIsHeldEndsWithNinetyNine) {
  ConnectCaller();
  WriteHostFile("WALL.DAT", "old line\r\n");
  HoldShared("WALL.DAT", 0);
  DropCarrier();
  // The append does not return here: the lost carrier ends the program during the wait, so the
  // ErrorLevel is checked in place of a result.
  int level = RunInProgram([] { DoorAppendLineLocked("WALL.DAT", "x"); }, false);
  EXPECT_EQ(level, 99);
  EXPECT_EQ(ReadHostFile("WALL.DAT"), "old line\r\n");
}

// Adds 1 to the record's first byte and writes its number into the second.
bool CountUp(uint8_t* record, uint16_t size, void* context) {
  EXPECT_EQ(size, 4);
  ++record[0];
  record[1] = uint8_t(*static_cast<int*>(context));
  return true;
}
bool LeaveAlone(uint8_t* record, uint16_t, void*) {
  // The buffer is changed before declining, so a write-back despite the false would show as EEh in
  // the file.
  record[0] = 0xEE;
  return false;
}

TEST_F(LockedFileTest, RecordUpdateChangesOnlyItsRecord) {
  // The length is spelled out because a plain C string would end at the first zero. Record 1 of
  // size 4 starts at byte 4, where 5 becomes 6.
  WriteHostFile("VOTES.DAT", std::string("\x01\x00\x00\x00\x05\x00\x00\x00", 8));
  int number = 1;
  uint16_t result = 0xFFFF;
  EXPECT_EQ(
      RunInProgram([&] { result = DoorUpdateRecordLocked("VOTES.DAT", 4, 1, CountUp, &number); },
                   false),
      0);
  EXPECT_EQ(result, 0);
  EXPECT_EQ(ReadHostFile("VOTES.DAT"), std::string("\x01\x00\x00\x00\x06\x01\x00\x00", 8));
}

TEST_F(LockedFileTest, RecordJustPastTheEndIsAddedZeroed) {
  WriteHostFile("VOTES.DAT", std::string("\x01\x02\x03\x04", 4));
  int number = 7;
  uint16_t result = 0xFFFF, far = 0xFFFF;
  EXPECT_EQ(RunInProgram(
                [&] {
                  // The file holds just record 0, so record 1 starts at byte 4, exactly the end:
                  // it is added as zeros and counted up to 01 07 00 00. Record 5 would start at
                  // byte 20, past the new end at 8, and is refused.
                  result = DoorUpdateRecordLocked("VOTES.DAT", 4, 1, CountUp, &number);
                  far = DoorUpdateRecordLocked("VOTES.DAT", 4, 5, CountUp, &number);
                },
                false),
            0);
  EXPECT_EQ(result, 0);
  EXPECT_NE(far, 0);
  EXPECT_EQ(ReadHostFile("VOTES.DAT"), std::string("\x01\x02\x03\x04\x01\x07\x00\x00", 8));
}

TEST_F(LockedFileTest, UpdateThatDeclinesWritesNothing) {
  WriteHostFile("VOTES.DAT", std::string("\x01\x02\x03\x04", 4));
  uint16_t result = 0xFFFF;
  EXPECT_EQ(
      RunInProgram([&] { result = DoorUpdateRecordLocked("VOTES.DAT", 4, 0, LeaveAlone, nullptr); },
                   false),
      0);
  EXPECT_EQ(result, 0);
  EXPECT_EQ(ReadHostFile("VOTES.DAT"), std::string("\x01\x02\x03\x04", 4));
}

}  // namespace
}  // namespace velkan
