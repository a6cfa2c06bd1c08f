/*
 * Exercises the opening of the drop file and the BBS configuration under DOS sharing rules, their
 * loading into the global session and dropFile, and their write-back. The tests lay out host
 * files, run the calls on the matching DOS paths and then look at the attempt count, the last I/O
 * result and the bytes on disk. Write-back depends on an earlier load in the same session: without
 * one, or after a short record, the file stays untouched.
 */
#include "kit/bbsfiles/bbs_files.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <random>
#include <string>

#include "kit/session/door_session.h"
#include "rt/files.h"
#include "tests/kit/bbsfiles/bbs_folder.h"

namespace velkan {
namespace {

class BbsFilesTest : public BbsFolderTest {};

TEST_F(BbsFilesTest, FreeFileOpensOnTheFirstAttemptDenyingOthersWrites) {
  WriteHostFile("PCEDOOR.DA0", std::string(1704, 'x'));
  rt::FileRec f;
  EXPECT_TRUE(OpenWithRetries(f, DosPath("PCEDOOR.DA0"), dropFileRecordSize));
  EXPECT_EQ(session.openAttempts, 1);
  EXPECT_EQ(session.lastIoResult, 0);
  // A DOS open mode: the low digit 2 is read and write, the high digit 2 denies others writing.
  // 0x12 denies them everything.
  EXPECT_EQ(rt::FileMode, 0x22);
  rt::Close(f);
}

TEST_F(BbsFilesTest, FileHeldDenyAllByAnotherHandleFailsAfterTwentyOneAttempts) {
  WriteHostFile("PCEDOOR.DA0", std::string(1704, 'x'));
  rt::FileRec other;
  HoldDenyAll(other, "PCEDOOR.DA0", dropFileRecordSize);
  // What DOS answers the same open, tried once.
  rt::FileRec probe;
  rt::Assign(probe, DosPath("PCEDOOR.DA0"));
  // With checking off, a failed Reset leaves its code for IOResult to fetch, which also clears it,
  // instead of stopping the program.
  rt::IoChecking = false;
  rt::Reset(probe, dropFileRecordSize);
  uint16_t denied = rt::IOResult();
  rt::IoChecking = true;
  ASSERT_NE(denied, 0);

  rt::FileRec f;
  EXPECT_FALSE(OpenWithRetries(f, DosPath("PCEDOOR.DA0"), dropFileRecordSize));
  // The first try is counted too, as the successful open above gives 1.
  EXPECT_EQ(session.openAttempts, 21);
  EXPECT_EQ(session.lastIoResult, denied);
  EXPECT_EQ(rt::IOResult(), 0) << "the failure must not be left pending";
  rt::Close(other);

  // The same file variable can be used again after a failure, and the count starts afresh with
  // each call.
  EXPECT_TRUE(OpenWithRetries(f, DosPath("PCEDOOR.DA0"), dropFileRecordSize));
  EXPECT_EQ(session.openAttempts, 1);
  rt::Close(f);
}

// Another node is another process: its lock must keep this door out just the same.
TEST_F(BbsFilesTest, FileHeldDenyAllByAnotherProcessFailsAfterTwentyOneAttempts) {
  WriteHostFile("EXPRESS.CF4", std::string(15211, 'x'));
  // The child reports through held that it has the file, and waits on done until the parent has
  // made its attempts.
  int held[2], done[2];
  ASSERT_EQ(pipe(held), 0);
  ASSERT_EQ(pipe(done), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    rt::FileRec f;
    rt::FileMode = 0x12;
    rt::IoChecking = false;
    rt::Assign(f, DosPath("EXPRESS.CF4"));
    rt::Reset(f, bbsConfigRecordSize);
    char ok = rt::IOResult() == 0 ? 'y' : 'n';
    (void)!write(held[1], &ok, 1);
    (void)!read(done[0], &ok, 1);
    // Leaves without running the test program's exit handlers or flushing its copied output
    // buffers a second time.
    _exit(0);
  }
  char ok = 0;
  // Blocks until the child has tried its open, so the parent cannot get to the file first.
  ASSERT_EQ(read(held[0], &ok, 1), 1);
  ASSERT_EQ(ok, 'y');
  rt::FileRec f;
  bool opened = OpenWithRetries(f, DosPath("EXPRESS.CF4"), bbsConfigRecordSize);
  // Kept for later: the checks come after the child has been released and reaped, so a failing one
  // leaves no process behind.
  uint8_t attempts = session.openAttempts, result = session.lastIoResult;
  (void)!write(done[1], &ok, 1);
  int status = 0;
  // The child's hold on the file ends with its process, so the open further down has to come after
  // this.
  waitpid(child, &status, 0);
  for (int fd : {held[0], held[1], done[0], done[1]}) close(fd);
  EXPECT_FALSE(opened);
  EXPECT_EQ(attempts, 21);
  EXPECT_NE(result, 0);

  EXPECT_TRUE(OpenWithRetries(f, DosPath("EXPRESS.CF4"), bbsConfigRecordSize));
  EXPECT_EQ(session.openAttempts, 1);
  rt::Close(f);
}

TEST_F(BbsFilesTest, MissingFileGivesFileNotFoundAfterTwentyOneAttempts) {
  rt::FileRec f;
  EXPECT_FALSE(OpenWithRetries(f, DosPath("BBS.DAT"), bbsStatsMacroReadSize));
  // OpenWithRetries goes through all its attempts even for a missing file; 2 is the DOS code for
  // file not found.
  EXPECT_EQ(session.openAttempts, 21);
  EXPECT_EQ(session.lastIoResult, 2);
}

TEST_F(BbsFilesTest, PathsCarryTheNodeNumberUnpadded) {
  // The directory carries its own trailing backslash; the paths are made by putting the file name
  // straight after it.
  session.bbsDirectory = "C:\\PCX\\";
  session.nodeNumber = 0;
  EXPECT_EQ(DropFilePath(), rt::CountedString("C:\\PCX\\PCEDOOR.DA0"));
  session.nodeNumber = 7;
  EXPECT_EQ(BbsConfigPath(), rt::CountedString("C:\\PCX\\EXPRESS.CF7"));
}

// Random bytes make a shifted or altered field show up in a comparison, and the fixed seed gives
// the same record on every run. The fields the tests look at are set afterwards.
DropFileRecord SampleDropFile() {
  DropFileRecord d;
  std::mt19937 rng(3);
  auto* bytes = reinterpret_cast<uint8_t*>(&d);
  for (size_t i = 0; i < sizeof d; ++i) bytes[i] = uint8_t(rng());
  d.ansiGraphics = 0x80;  // any non-zero byte is true
  d.localLogon = 0;
  d.timeLeftMinutes = 45;
  return d;
}

TEST_F(BbsFilesTest, LoadDropFileTakesTheSessionSettings) {
  DropFileRecord d = SampleDropFile();
  WriteHostFile("PCEDOOR.DA3", Bytes(d));
  session.nodeNumber = 3;
  session.bbsDirectory = FolderDirectory();
  // Set to the opposite first, so that the true below can only come from the load.
  session.timeLimitEnforced = false;
  LoadDropFile();
  ASSERT_TRUE(session.dropFileLoaded);
  EXPECT_EQ(std::memcmp(&dropFile, &d, sizeof d), 0);
  EXPECT_TRUE(session.ansiEnabled);
  EXPECT_FALSE(session.localMode);
  EXPECT_EQ(session.timeLimitMinutes, 45);
  EXPECT_TRUE(session.timeLimitEnforced);
  EXPECT_EQ(session.openAttempts, 1);
}

TEST_F(BbsFilesTest, MissingRecordsLeaveTheSessionAsItWas) {
  session.nodeNumber = 1;
  LoadDropFile();
  LoadBbsConfig();
  EXPECT_FALSE(session.dropFileLoaded);
  EXPECT_FALSE(session.configLoaded);
  EXPECT_TRUE(session.localMode);
  EXPECT_FALSE(session.ansiEnabled);
  EXPECT_EQ(session.openAttempts, 0) << "a missing file is not even tried";
}

TEST_F(BbsFilesTest, RecordHeldByAnotherNodeIsNotLoaded) {
  WriteHostFile("EXPRESS.CF1", std::string(15211, 'c'));
  session.nodeNumber = 1;
  rt::FileRec other;
  HoldDenyAll(other, "EXPRESS.CF1", bbsConfigRecordSize);
  LoadBbsConfig();
  EXPECT_FALSE(session.configLoaded);
  // The file exists, so the load goes on to the open and uses up its attempts, unlike with a
  // missing file.
  EXPECT_EQ(session.openAttempts, 21);
  EXPECT_NE(session.lastIoResult, 0);
  rt::Close(other);
}

TEST_F(BbsFilesTest, WriteBackChangesOnlyTheTimeLeft) {
  DropFileRecord d = SampleDropFile();
  std::string dropBefore = Bytes(d);
  std::string configBefore(15211, '\0');
  std::mt19937 rng(11);
  for (char& c : configBefore) c = char(rng());
  WriteHostFile("PCEDOOR.DA2", dropBefore);
  WriteHostFile("EXPRESS.CF2", configBefore);
  session.nodeNumber = 2;
  LoadDropFile();
  LoadBbsConfig();
  ASSERT_TRUE(session.dropFileLoaded && session.configLoaded);

  WriteBackDropFile(12);
  // The write-back opens for reading and writing and denies others everything, where the plain
  // open denies only writing.
  EXPECT_EQ(rt::FileMode, 0x12);
  WriteBackBbsConfig();
  std::string dropAfter = ReadHostFile("PCEDOOR.DA2");
  std::string expected = dropBefore;
  // The time left is a little-endian word at offset 1317, so 12 minutes are stored as 12 and 0.
  // Comparing whole files shows that no other byte moved.
  expected[1317] = 12;
  expected[1318] = 0;
  EXPECT_EQ(dropAfter, expected);
  EXPECT_EQ(ReadHostFile("EXPRESS.CF2"), configBefore);
}

TEST_F(BbsFilesTest, WriteBackWithoutTimeLimitKeepsTheTimeLeft) {
  std::string before = Bytes(SampleDropFile());
  WriteHostFile("PCEDOOR.DA0", before);
  LoadDropFile();
  // Has to follow the load, which switches the limit on.
  session.timeLimitEnforced = false;
  WriteBackDropFile(3);
  EXPECT_EQ(ReadHostFile("PCEDOOR.DA0"), before);
}

TEST_F(BbsFilesTest, WriteBackToAHeldFileWritesNothingButKeepsTheTimeInMemory) {
  std::string before = Bytes(SampleDropFile());
  WriteHostFile("PCEDOOR.DA0", before);
  LoadDropFile();
  rt::FileRec other;
  // A reader that denies others writing is enough to keep the deny-all open out.
  rt::FileMode = 0x20;
  rt::Assign(other, DosPath("PCEDOOR.DA0"));
  rt::Reset(other, dropFileRecordSize);
  WriteBackDropFile(7);
  EXPECT_EQ(session.openAttempts, 21);
  EXPECT_NE(session.lastIoResult, 0);
  // The new time reaches the record in memory even though the file could not be opened.
  EXPECT_EQ(int(dropFile.timeLeftMinutes), 7);
  rt::Close(other);
  EXPECT_EQ(ReadHostFile("PCEDOOR.DA0"), before);
}

TEST_F(BbsFilesTest, NothingLoadedNothingWritten) {
  WriteHostFile("PCEDOOR.DA0", "untouched");
  WriteBackDropFile(5);
  WriteBackBbsConfig();
  EXPECT_EQ(ReadHostFile("PCEDOOR.DA0"), "untouched");
  // Zero attempts: with nothing loaded, the write-back does not even try the open.
  EXPECT_EQ(session.openAttempts, 0);
}

// A record the BBS gave short (a file cut by a full disk, a 0-byte file left by a crash)
// is used as far as it goes, but what comes back must not be a record the BBS never
// wrote: the file is left exactly as it was.
struct ShortRecordCase {
  const char* name;
  // Length in bytes of the drop file on disk; configBytes is the same for the configuration. They
  // are below the record sizes in every case, by a single byte in the last.
  size_t dropBytes;
  size_t configBytes;
};

// gtest finds this through the namespace of the type and prints the name in place of the raw
// bytes.
void PrintTo(const ShortRecordCase& c, std::ostream* os) {
  *os << c.name;
}

class ShortRecordTest : public BbsFolderTest,
                        public ::testing::WithParamInterface<ShortRecordCase> {};

TEST_P(ShortRecordTest, IsLeftAsItWasAtWriteBack) {
  const ShortRecordCase& c = GetParam();
  // Cuts the record from the end; a length of 0 leaves an empty file.
  std::string drop = Bytes(SampleDropFile()).substr(0, c.dropBytes);
  std::string config(c.configBytes, 'c');
  WriteHostFile("PCEDOOR.DA4", drop);
  WriteHostFile("EXPRESS.CF4", config);
  session.nodeNumber = 4;
  LoadDropFile();
  LoadBbsConfig();
  // Even an empty file counts as loaded, so this flag alone cannot tell the write-back that a
  // record was short.
  EXPECT_TRUE(session.dropFileLoaded);
  EXPECT_TRUE(session.configLoaded);
  WriteBackDropFile(12);
  WriteBackBbsConfig();
  EXPECT_EQ(ReadHostFile("PCEDOOR.DA4"), drop);
  EXPECT_EQ(ReadHostFile("EXPRESS.CF4"), config);
  EXPECT_EQ(int(dropFile.timeLeftMinutes), 12) << "the time left is still kept in memory";
}

INSTANTIATE_TEST_SUITE_P(Records, ShortRecordTest,
                         ::testing::Values(ShortRecordCase{"Empty", 0, 0},
                                           ShortRecordCase{"CutInTheMiddle", 100, 3000},
                                           ShortRecordCase{"OneByteShort", dropFileRecordSize - 1,
                                                           bbsConfigRecordSize - 1}),
                         [](const ::testing::TestParamInfo<ShortRecordCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace velkan
