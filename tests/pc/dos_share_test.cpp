/*
 * Tests who may have a file open at the same time: two handles in one machine, a second machine in
 * a forked process, and host programs holding a flock. Open gets the access and sharing bits in
 * one byte and returns a handle or a negative error. A refused open shows access denied (5) in AX
 * and a sharing violation (0x20) as the extended error, which has to be read before another call
 * fails. Record locks within a file are tested as well.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>

#include <chrono>
#include <future>

#include "tests/pc/dos_fixture.h"

namespace {

using dostest::DosFixture;

class DosShare : public DosFixture {};

// Access takes the low bits and sharing bits 4 to 6, so the two are combined with |: read-write
// with deny-write is 0x22.
constexpr uint8_t kRead = 0, kWrite = 1, kReadWrite = 2;
constexpr uint8_t kCompat = 0x00, kDenyAll = 0x10, kDenyWrite = 0x20, kDenyRead = 0x30,
                  kDenyNone = 0x40;

struct Combination {
  uint8_t first, second;
  bool secondOpens;
};

TEST_F(DosShare, TwoHandlesInOneProcessFollowTheSharingRules) {
  MakeFile("SHARED.DAT", "data");
  // An open must pass both ways: its access may not be denied by the first handle, and its own
  // denial may not hit the access the first already has. In 0x22 then 0x20, reading is allowed,
  // but the second denies writing to a file already open for it.
  const Combination table[] = {
      {kReadWrite | kDenyWrite, kReadWrite | kDenyNone, false},
      {kReadWrite | kDenyWrite, kWrite | kDenyNone, false},
      {kReadWrite | kDenyWrite, kRead | kDenyNone, true},
      {kRead | kDenyWrite, kRead | kDenyWrite, true},
      {kReadWrite | kDenyWrite, kRead | kDenyWrite, false},  // the second refuses a writer
      {kReadWrite | kDenyAll, kRead | kDenyNone, false},
      {kRead | kDenyAll, kRead | kDenyAll, false},
      {kRead | kDenyRead, kRead | kDenyNone, false},
      {kRead | kDenyRead, kWrite | kDenyNone, true},
      {kReadWrite | kDenyNone, kReadWrite | kDenyNone, true},
      {kRead | kDenyNone, kRead | kDenyAll, false},
      {kReadWrite | kCompat, kReadWrite | kCompat, true},  // compatibility acts as deny-none
      {kRead | kDenyNone, kReadWrite | kDenyWrite, true},
  };
  for (const Combination& c : table) {
    SCOPED_TRACE(testing::Message() << std::hex << int(c.first) << " then " << int(c.second));
    int a = Open("SHARED.DAT", c.first);
    // Handles 0 to 4 are the standard devices, so a file gets 5 or higher.
    ASSERT_GE(a, 5);
    // The other spelling must lead to the same file, or the rules would not apply between the two.
    int b = Open("shared.dat", c.second);
    if (c.secondOpens) {
      EXPECT_GE(b, 5);
      CloseHandle(b);
    } else {
      EXPECT_EQ(b, -5);
      EXPECT_EQ(ExtendedError(), 0x20);
    }
    CloseHandle(a);
    // Closing gives the file back.
    int again = Open("SHARED.DAT", kReadWrite | kDenyAll);
    // Deny-all succeeds just when no open is left over from this case.
    EXPECT_GE(again, 5);
    CloseHandle(again);
  }
}

TEST_F(DosShare, CreateRespectsAnotherOpensDenial) {
  MakeFile("KEEP.DAT", "contents");
  int a = Open("KEEP.DAT", kRead | kDenyWrite);
  // Create would empty an existing file, so it counts as a write that the first handle denies.
  pc::Registers r = PathCall(0x3C00, "KEEP.DAT");
  EXPECT_TRUE(Failed(r));
  EXPECT_EQ(r.ax, 5);
  EXPECT_EQ(FileText("KEEP.DAT"), "contents");  // refused before anything was cut
  CloseHandle(a);
}

TEST_F(DosShare, RecordLocksKeepOtherOpensOut) {
  MakeFile("REC.DAT", std::string(100, 'x'));
  int a = Open("REC.DAT", kReadWrite | kDenyNone);
  int b = Open("REC.DAT", kReadWrite | kDenyNone);
  // AL 0 locks and 1 unlocks; the offset goes in CX:DX and the length in SI:DI. Returns 0 or the
  // DOS error.
  auto lock = [&](int h, uint8_t al, uint32_t off, uint32_t len) {
    pc::Registers r;
    r.bx = uint16_t(h);
    r.cx = uint16_t(off >> 16);
    r.dx = uint16_t(off);
    r.si = uint16_t(len >> 16);
    r.di = uint16_t(len);
    r = Call(uint16_t(0x5C00 | al), r);
    return Failed(r) ? r.ax : 0;
  };
  EXPECT_EQ(lock(a, 0, 10, 20), 0);
  // The first lock covers bytes 10 to 29, so 25 to 34 overlaps and gives a lock violation. The
  // next one starts at 30, just behind it, and is granted.
  EXPECT_EQ(lock(b, 0, 25, 10), 0x21);
  EXPECT_EQ(lock(b, 0, 30, 10), 0);
  EXPECT_EQ(lock(a, 1, 10, 20), 0);
  EXPECT_EQ(lock(b, 0, 10, 10), 0);
}

// Waits for one byte from the other process.
char Await(int fd) {
  char c = 0;
  // End of file or an error gives 0, which matches none of the letters waited for.
  if (read(fd, &c, 1) != 1) return 0;
  return c;
}

TEST_F(DosShare, AnotherProcessDenyingWriteRefusesAReadWriteOpen) {
  MakeFile("NODE.DAT", "record");
  // One pipe for each direction keeps the steps in order: the child says 'o' once it has the file,
  // the parent checks and sends 'g', and the child closes and says 'c'.
  int toParent[2], toChild[2];
  ASSERT_EQ(pipe(toParent), 0);
  ASSERT_EQ(pipe(toChild), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The other node: a machine of its own.
    pc::ResetMachine();
    pc::SetHostFiles(&host::TheHostFiles());
    pc::DosConfig c;
    // The same folder is C: here and D: in the parent, so the rules have to follow the host file,
    // not its DOS name.
    c.drives[2] = dir;
    c.currentDrive = 2;
    c.currentFolder = dir;
    pc::InstallDos(c);
    int h = Open("C:\\node.dat", kReadWrite | kDenyWrite);
    char said = h >= 5 ? 'o' : 'f';
    (void)!write(toParent[1], &said, 1);
    Await(toChild[0]);
    CloseHandle(h);
    said = 'c';
    (void)!write(toParent[1], &said, 1);
    // Leaves without running the test's TearDown, which would delete the folder the parent still
    // uses.
    _exit(0);
  }
  ASSERT_EQ(Await(toParent[0]), 'o');
  EXPECT_EQ(Open("NODE.DAT", kReadWrite | kDenyNone), -5);
  EXPECT_EQ(ExtendedError(), 0x20);
  int reader = Open("NODE.DAT", kRead | kDenyNone);
  EXPECT_GE(reader, 5);
  CloseHandle(reader);
  char go = 'g';
  ASSERT_EQ(write(toChild[1], &go, 1), 1);
  // Opening before the child has closed its handle would be a race.
  ASSERT_EQ(Await(toParent[0]), 'c');
  int h = Open("NODE.DAT", kReadWrite | kDenyNone);
  EXPECT_GE(h, 5);
  CloseHandle(h);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// Another program (a BBS's own tool, a backup) may flock a node's file for as long as it
// likes: an open meanwhile is refused at once as a sharing violation, never left waiting.
TEST_F(DosShare, AForeignFlockRefusesTheOpenWithoutWaiting) {
  MakeFile("PCEDOOR.DA1", "record");
  // A flock belongs to the open file, not to the process, so this separate open acts like another
  // program's.
  int foreign = ::open(HostPath("PCEDOOR.DA1").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(foreign, 0);
  ASSERT_EQ(flock(foreign, LOCK_EX), 0);
  auto open =
      std::async(std::launch::async, [] { return Open("PCEDOOR.DA1", kReadWrite | kDenyWrite); });
  // The open runs on its own thread, so one that hangs shows up as a timeout here instead of
  // stopping the test.
  bool answered = open.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  flock(foreign, LOCK_UN);  // lets a stuck open finish, so the test can end
  ASSERT_TRUE(answered) << "the open waited on the foreign lock";
  EXPECT_EQ(open.get(), -5);
  EXPECT_EQ(ExtendedError(), 0x20);
  int h = Open("PCEDOOR.DA1", kReadWrite | kDenyWrite);
  EXPECT_GE(h, 5) << "the file opens once the lock is gone";
  CloseHandle(h);
  ::close(foreign);
}

// A shared flock is another program reading and asking that the file not change: a
// plain reader (read-only, denying nothing) still gets in, anything that writes or denies
// does not. An exclusive one keeps everyone out.
TEST_F(DosShare, AForeignFlockLetsInOnlyWhatItsKindAllows) {
  struct Case {
    int lock;
    uint8_t mode;
    bool opens;
  };
  const Case table[] = {
      {LOCK_SH, kRead | kDenyNone, true},       {LOCK_SH, kRead | kCompat, true},
      {LOCK_SH, kRead | kDenyWrite, false},     {LOCK_SH, kReadWrite | kDenyWrite, false},
      {LOCK_SH, kReadWrite | kDenyNone, false}, {LOCK_EX, kRead | kDenyNone, false},
  };
  MakeFile("BBS.DAT", "statistics");
  for (const Case& c : table) {
    SCOPED_TRACE(testing::Message() << (c.lock == LOCK_SH ? "shared" : "exclusive") << " flock, "
                                    << std::hex << int(c.mode));
    // Opened anew for each case; the close at the end of the loop also drops the lock.
    int foreign = ::open(HostPath("BBS.DAT").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(foreign, 0);
    ASSERT_EQ(flock(foreign, c.lock), 0);
    int h = Open("BBS.DAT", c.mode);
    if (c.opens) {
      EXPECT_GE(h, 5);
      CloseHandle(h);
    } else {
      EXPECT_EQ(h, -5);
      EXPECT_EQ(ExtendedError(), 0x20);
    }
    ::close(foreign);
  }
}

}  // namespace
