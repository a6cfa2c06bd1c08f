// The drop-file bridge, run as a BBS runs it, with a stand-in door that shows what it
// was given and a real one for the records.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/mount.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "kit/bbsfiles/records.h"
#include "tests/support/case_names.h"

namespace fs = std::filesystem;

namespace {

// Runs the built bridge program as a child process on a drop file written for each test, then
// checks its exit code, its stderr and what the door saw. The Bridge fixture makes a scratch
// folder with a shell script as the door; Start forks and executes the bridge with a socket on
// descriptor 3, Finish collects its end, and Run does both. The script copies its arguments,
// environment and record files into the folder "seen", which the tests read through Seen, DoorRan
// and Printed after the bridge has ended. The parameterised suites feed tables of good drop files,
// faulty ones, wrong sockets and door endings through that same path.
const std::string bridge = VELKAN_BINARY_DIR "/bbsbridge";
const std::string records = VELKAN_BINARY_DIR "/records";

// Binary mode keeps CR LF and record bytes as they are. A file that cannot be opened gives an
// empty string, so callers cannot tell a missing file from an empty one.
std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The temporary stream closes at the end of the statement, so the file is complete before a child
// process is started on it. Writing to an existing path truncates that file and follows symbolic
// links, so its inode and mode stay.
void Spit(const fs::path& p, const std::string& s) {
  std::ofstream(p, std::ios::binary) << s;
}

// The last line gets its CR LF too. The write-back tests compare whole files against this form, so
// a change of line ending would fail them.
std::string Crlf(const std::vector<std::string>& lines) {
  std::string s;
  for (const auto& l : lines) s += l + "\r\n";
  return s;
}

// A valid eleven-line DOOR32.SYS. By default it describes a telnet caller on descriptor 3, the
// number Start puts the socket on, and node 2, which is why these tests look for PCEDOOR.DA2. The
// pair "0", "0" makes it a local call.
std::vector<std::string> Door32(const std::string& commType = "2",
                                const std::string& handle = "3") {
  return {commType, handle, "38400", "Synchronet 3.20", "7", "Jane Caller", "jcaller", "50",
          "45",     "1",    "2"};
}

std::vector<std::string> DoorSys(const std::string& com = "COM1:") {
  std::vector<std::string> l(52, "0");
  l[0] = com;
  l[1] = "19200";
  l[3] = "3";
  l[4] = "115200";
  l[9] = "Dan Doorsys";
  l[10] = "Aarhus, Denmark";
  l[11] = "555-0142";
  l[14] = "80";
  l[15] = "21";
  l[16] = "11/30/26";
  l[17] = "1800";
  l[18] = "30";
  l[19] = "GR";
  l[20] = "25";
  l[31] = "02/03/71";
  l[34] = "Sam Sysop";
  l[35] = "dand";
  l[44] = "20:15";
  l[49] = "likes doors";
  return l;
}

// The user's name is split over two lines, "Dora" and "Info", and the record is expected to hold
// them joined. The node is not in the text: it comes from the digit in the file name, or is 1 when
// the name has none.
std::vector<std::string> Dorinfo(const std::string& com = "COM0") {
  return {"The Board", "Sam",          "Sysop", com,  "0 BAUD,N,8,1", "0", "Dora",
          "Info",      "Lyon, France", "1",     "20", "90",           "-1"};
}

class Bridge : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/bbsbridge_test_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    work = dir / "work";
    // The stand-in door: what it was given, then its records as they are, then maybe a
    // change to the drop file as the real door's write-back would make, then its code.
    Spit(dir / "door.sh",
         "#!/bin/sh\n"
         "echo \"$@\" > \"$OUT/args\"\n"
         "echo \"$PCEXPRESS\" > \"$OUT/pcexpress\"\n"
         "echo \"$VPC_COM1\" > \"$OUT/com1\"\n"
         "pwd > \"$OUT/pwd\"\n"
         "for f in \"$PCEXPRESS\"/*; do cp \"$f\" \"$OUT/\"; done\n"
         "if [ -n \"$SET\" ]; then " +
             records +
             " set \"$PCEXPRESS\"/PCEDOOR.DA* $SET >/dev/null; fi\n"
             "if [ -n \"$DIE\" ]; then kill -$DIE $$; fi\n"
             "if [ -n \"$SLEEP\" ]; then echo $$ > \"$OUT/pid\"; touch \"$OUT/sleeping\"; "
             "exec sleep $SLEEP; fi\n"
             "exit ${CODE:-0}\n");
    fs::permissions(dir / "door.sh", fs::perms::owner_all);
    fs::create_directory(dir / "seen");
  }
  void TearDown() override { fs::remove_all(dir); }

  // Runs bbsbridge [options] DROPFILE -- door.sh; socketAsFd3 hands one end of a
  // socket pair over as descriptor 3, as a BBS hands over its caller.
  int Run(const std::string& dropName, const std::string& dropText,
          std::vector<std::string> options = {}, std::vector<std::string> env = {},
          bool socketAsFd3 = true, const std::string& door = "") {
    return Finish(Start(dropName, dropText, options, env, socketAsFd3, door));
  }
  // The same, in the background: Finish waits for its exit code.
  pid_t Start(const std::string& dropName, const std::string& dropText,
              std::vector<std::string> options = {}, std::vector<std::string> env = {},
              bool socketAsFd3 = true, const std::string& door = "") {
    fs::path drop = dir / dropName;
    if (!dropText.empty()) Spit(drop, dropText);  // empty: the test made it already
    int sv[2] = {-1, -1};
    if (socketAsFd3 && fd3 < 0 && socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
      return -2;
    pid_t pid = fork();
    if (pid == 0) {
      if (fd3 == 3)
        fcntl(3, F_SETFD, 0);  // dup2 onto itself would leave it close-on-exec
      else if (fd3 >= 0)
        dup2(fd3, 3);
      else if (socketAsFd3)
        dup2(sv[1], 3);
      int out = open((dir / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(out, 2);
      setenv("OUT", (dir / "seen").c_str(), 1);
      for (auto& e : env) putenv(e.data());
      std::vector<std::string> argv = {bridge};
      argv.insert(argv.end(), options.begin(), options.end());
      argv.push_back(drop.string());
      argv.push_back("--");
      argv.push_back(door.empty() ? (dir / "door.sh").string() : door);
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      execv(bridge.c_str(), args.data());
      _exit(126);
    }
    if (sv[0] >= 0) {
      close(sv[0]);
      close(sv[1]);
    }
    return pid;
  }
  int Finish(pid_t pid) {
    if (pid < 0) return -2;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // Drops the one newline that echo or pwd adds, so values compare directly. A file the door did
  // not write reads as an empty string.
  std::string Seen(const std::string& name) {
    std::string s = Slurp(dir / "seen" / name);
    if (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  }
  bool DoorRan() { return fs::exists(dir / "seen" / "args"); }
  // Turns a record file from "seen" into the tool's text form, one "name = value" per line. An
  // empty result means the tool failed.
  std::string Printed(const std::string& file) {
    std::string cmd =
        records + " print " + (dir / "seen" / file).string() + " > " + (dir / "printed").string();
    if (std::system(cmd.c_str()) != 0) return "";
    return Slurp(dir / "printed");
  }

  // SetUp only names the work folder and does not create it; tests that want the bridge to use it
  // pass it with --work.
  fs::path dir, work;
  int fd3 = -1;  // handed over as descriptor 3 instead of a socket pair's end
};
using testsupport::PrintTo;

// One good drop file and what the door must receive for it. The node is kept as text because it is
// appended to -N, EXPRESS.CF and PCEDOOR.DA.
struct ReadCase {
  const char* name;
  std::string dropName;
  std::vector<std::string> lines;
  std::vector<std::string> options;
  std::string com1;  // the line the door got
  std::string node;
  std::vector<std::string> fields;  // records print lines of the PCEDOOR.DAn
};

class BridgeReads : public Bridge, public ::testing::WithParamInterface<ReadCase> {};

// Checks the three things a door is handed: the node argument, the line in VPC_COM1, and both
// record files named after the node. The drop record is checked through the listed fields, each
// with its newline, so "securityLevel = 50" does not match a value of 500.
TEST_P(BridgeReads, MakesTheDoorsRecordsAndLine) {
  const auto& c = GetParam();
  ASSERT_EQ(Run(c.dropName, Crlf(c.lines), c.options), 0) << Slurp(dir / "stderr");
  EXPECT_EQ(Seen("args"), "-N" + c.node);
  EXPECT_EQ(Seen("com1"), c.com1);
  ASSERT_TRUE(fs::exists(dir / "seen" / ("EXPRESS.CF" + c.node)));
  EXPECT_EQ(fs::file_size(dir / "seen" / ("EXPRESS.CF" + c.node)), velkan::bbsConfigRecordSize);
  std::string printed = Printed("PCEDOOR.DA" + c.node);
  ASSERT_FALSE(printed.empty()) << "no PCEDOOR.DA" << c.node;
  for (const auto& f : c.fields)
    EXPECT_NE(printed.find(f + "\n"), std::string::npos) << f << "\n" << printed;
}

// The rows also fix which source wins. DOOR.SYS carries node 3, but --node 4 gives 4. With
// --charset auto a DOOR32.SYS socket becomes "fd:3,telnet,auto", while a line given with --line
// stays as written and a local call stays "none".
INSTANTIATE_TEST_SUITE_P(
    Formats, BridgeReads,
    ::testing::Values(
        ReadCase{"Door32TelnetSocket",
                 "door32.sys",
                 Door32(),
                 {},
                 "fd:3,telnet",
                 "2",
                 {"userName = \"Jane Caller\"", "securityLevel = 50", "timeLeftMinutes = 45",
                  "ansiGraphics = yes", "localLogon = no", "comPortNumber = 1",
                  "commDriverType = 0", "connectBaud = 38400", "nodeNumberField = 2"}},
        ReadCase{"Door32Utf8Alias",
                 "DOOR32.SYS",
                 Door32(),
                 {"--utf8", "--alias"},
                 "fd:3,telnet,utf8",
                 "2",
                 {"userName = \"jcaller\""}},
        ReadCase{"Door32CharsetAuto",
                 "DOOR32.SYS",
                 Door32(),
                 {"--charset", "auto"},
                 "fd:3,telnet,auto",
                 "2",
                 {}},
        ReadCase{"Door32CharsetCp437",
                 "DOOR32.SYS",
                 Door32(),
                 {"--charset", "cp437"},
                 "fd:3,telnet",
                 "2",
                 {}},
        // The sysop's own line keeps its character set.
        ReadCase{"GivenLineKeepsItsCharset",
                 "DOOR.SYS",
                 DoorSys(),
                 {"--line", "fd:3,telnet,utf8", "--charset", "auto"},
                 "fd:3,telnet,utf8",
                 "3",
                 {}},
        ReadCase{"LocalCallAsksNothing",
                 "DOOR32.SYS",
                 Door32("0", "0"),
                 {"--charset", "auto"},
                 "none",
                 "2",
                 {}},
        ReadCase{
            "Door32Local", "DOOR32.SYS", Door32("0", "0"), {}, "none", "2", {"localLogon = yes"}},
        ReadCase{
            "DoorSysWithItsLine",
            "DOOR.SYS",
            DoorSys(),
            {"--line", "fd:3,telnet", "--node", "4"},
            "fd:3,telnet",
            "4",
            {"userName = \"Dan Doorsys\"", "userLocation = \"Aarhus, Denmark\"",
             "phoneNumber = \"555-0142\"", "securityLevel = 80", "timeLeftMinutes = 30",
             "ansiGraphics = yes", "localLogon = no", "connectBaud = 19200", "lockedBaud = 115200",
             "callCount = 21", "pageLength = 25", "lastCallDate = \"11/30/26\"",
             "sysopComment = \"likes doors\"", "nodeNumberField = 4"}},
        ReadCase{
            "DoorSysLocal", "door.sys", DoorSys("COM0:"), {}, "none", "3", {"localLogon = yes"}},
        // Named by content alone.
        ReadCase{
            "DorinfoLocalUnderAnotherName",
            "callinfo.txt",
            Dorinfo(),
            {},
            "none",
            "1",
            {"userName = \"Dora Info\"", "userLocation = \"Lyon, France\"", "securityLevel = 20",
             "timeLeftMinutes = 90", "ansiGraphics = yes", "localLogon = yes"}},
        ReadCase{"DorinfoNodeFromItsName",
                 "DORINFO3.DEF",
                 Dorinfo(),
                 {},
                 "none",
                 "3",
                 {"nodeNumberField = 3"}}),
    [](const auto& i) { return std::string(i.param.name); });

// The message need only occur somewhere in stderr, so a row may give just the part that matters.
struct BadCase {
  const char* name;
  std::string dropName;
  std::vector<std::string> lines;
  std::vector<std::string> options;
  std::string message;
};

// Takes the line number as the bridge's messages count it, from 1, so With(Door32(), 9, "lots")
// replaces index 8, the minutes "45". The line must exist. The list is a copy, so the caller's own
// stays unchanged.
std::vector<std::string> With(std::vector<std::string> lines, size_t line,
                              const std::string& value) {
  lines[line - 1] = value;
  return lines;
}
std::vector<std::string> Cut(std::vector<std::string> lines, size_t keep) {
  lines.resize(keep);
  return lines;
}

class BridgeRefuses : public Bridge, public ::testing::WithParamInterface<BadCase> {};

// The exit code alone would not prove a refusal, because a door that itself ends with 255 gives
// the same code. The message and the absence of the door's output settle it.
TEST_P(BridgeRefuses, NamesTheLineAndDoesNotRunTheDoor) {
  const auto& c = GetParam();
  EXPECT_EQ(Run(c.dropName, Crlf(c.lines), c.options), 255);
  EXPECT_NE(Slurp(dir / "stderr").find(c.message), std::string::npos) << Slurp(dir / "stderr");
  EXPECT_FALSE(DoorRan());
}

// Most rows spoil one thing in an otherwise valid file. The DOOR.SYS rows about single lines use
// COM0:, a local call that needs no --line, so the spoilt line is the only fault. A long value is
// shown cut: of 500 characters, the first 60 and then "...".
INSTANTIATE_TEST_SUITE_P(
    Faults, BridgeRefuses,
    ::testing::Values(
        BadCase{"Door32MinutesNotANumber",
                "DOOR32.SYS",
                With(Door32(), 9, "lots"),
                {},
                "DOOR32.SYS line 9 (time left in minutes) is not a number: 'lots'"},
        BadCase{"Door32NodeMissing",
                "DOOR32.SYS",
                Cut(Door32(), 10),
                {},
                "DOOR32.SYS line 11 (node number) is missing"},
        BadCase{"Door32CommTypeOutOfRange",
                "DOOR32.SYS",
                With(Door32(), 1, "7"),
                {},
                "DOOR32.SYS line 1 (comm type"},
        BadCase{"Door32HandleNotOpen",
                "DOOR32.SYS",
                Door32("2", "97"),
                {},
                "DOOR32.SYS line 2 (socket handle): descriptor 97 is not an open socket"},
        BadCase{"Door32SerialHandle", "DOOR32.SYS", Door32("1", "3"), {}, "--line tty:DEVICE"},
        BadCase{"DoorSysGraphics",
                "DOOR.SYS",
                With(DoorSys("COM0:"), 20, "XX"),
                {},
                "DOOR.SYS line 20 (graphics: GR, NG or 7E) is not GR, NG or 7E: 'XX'"},
        BadCase{"DoorSysShortForm",
                "DOOR.SYS",
                Cut(DoorSys("COM0:"), 31),
                {},
                "DOOR.SYS line 32 (birth date) is missing"},
        BadCase{"DoorSysRemoteWithoutLine",
                "DOOR.SYS",
                DoorSys(),
                {},
                "DOOR.SYS names COM1 but not the connection"},
        BadCase{"DorinfoLevel",
                "DORINFO1.DEF",
                With(Dorinfo(), 11, "high"),
                {},
                "DORINFO1.DEF line 11 (security level) is not a number: 'high'"},
        BadCase{
            "NodeAboveNine", "DOOR32.SYS", With(Door32("0", "0"), 11, "12"), {}, "gives node 12"},
        BadCase{"CharsetUnknown",
                "DOOR32.SYS",
                Door32(),
                {"--charset", "latin1"},
                "--charset takes auto, utf8 or cp437, not 'latin1'"},
        BadCase{"NotADropFile",
                "notes.txt",
                {"hello", "world"},
                {},
                "not a DOOR32.SYS, DOOR.SYS or DORINFO1.DEF (its first line is 'hello')"},
        // A binary or hostile file: its bytes never reach the sysop's terminal as they are.
        BadCase{"ControlBytesShownEscaped",
                "notes.txt",
                {"\x1b]0;owned\x07\x1b[2J"},
                {},
                "(its first line is '\\x1b]0;owned\\x07\\x1b[2J')"},
        BadCase{"LongValueShownCut",
                "DOOR32.SYS",
                With(Door32(), 9, std::string(500, 'x')),
                {},
                "is not a number: '" + std::string(60, 'x') + "...'"},
        BadCase{"ConfigTemplateWrongSize",
                "DOOR32.SYS",
                Door32("0", "0"),
                {"--config", "/etc/passwd"},
                "not an EXPRESS.CFn (15211 bytes)"}),
    [](const auto& i) { return std::string(i.param.name); });

TEST_F(Bridge, DoorSysGetsTheMinutesAndLevelBackAndNothingElse) {
  std::string before = Crlf(DoorSys("COM0:"));
  ASSERT_EQ(Run("DOOR.SYS", before, {}, {"SET=timeLeftMinutes=17 securityLevel=77"}), 0)
      << Slurp(dir / "stderr");
  std::vector<std::string> expected = DoorSys("COM0:");
  expected[14] = "77";
  expected[17] = "1020";
  expected[18] = "17";
  EXPECT_EQ(Slurp(dir / "DOOR.SYS"), Crlf(expected));
}

// The BBS's file stays the BBS's: reached through the same link, with its owner and
// mode, only its text changed. A plain file is replaced whole; one with other links is
// changed where it is, so that every link sees the new text.
struct LinkCase {
  const char* name;
  bool hardLink;  // else a symlink
};

class BridgeWritesBack : public Bridge, public ::testing::WithParamInterface<LinkCase> {};

TEST_P(BridgeWritesBack, KeepsTheLinksOwnerAndMode) {
  const LinkCase& c = GetParam();
  fs::create_directory(dir / "bbs");
  fs::path real = dir / "bbs" / "DOOR.SYS";
  Spit(real, "");
  fs::permissions(real, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  // Another owner, where this test may give one: the replacement must carry it over.
  bool otherOwner = geteuid() == 0 && chown(real.c_str(), 4321, 4322) == 0;
  struct stat before;
  ASSERT_EQ(stat(real.c_str(), &before), 0);
  fs::create_directory(dir / "node");
  if (c.hardLink)
    fs::create_hard_link(real, dir / "node" / "DOOR.SYS");
  else
    fs::create_symlink(real, dir / "node" / "DOOR.SYS");
  // Run writes the text through the link into the BBS's file.
  ASSERT_EQ(Run("node/DOOR.SYS", Crlf(DoorSys("COM0:")), {}, {"SET=timeLeftMinutes=17"}), 0)
      << Slurp(dir / "stderr");
  EXPECT_EQ(fs::is_symlink(dir / "node" / "DOOR.SYS"), !c.hardLink);
  struct stat after;
  ASSERT_EQ(stat(real.c_str(), &after), 0);
  if (c.hardLink)
    EXPECT_EQ(after.st_ino, before.st_ino) << "replaced: the other link kept the old text";
  else
    EXPECT_NE(after.st_ino, before.st_ino) << "rewritten in place, not replaced whole";
  EXPECT_EQ(after.st_mode & 07777, 0640u);
  if (otherOwner) {
    EXPECT_EQ(after.st_uid, 4321u);
    EXPECT_EQ(after.st_gid, 4322u);
  }
  std::vector<std::string> expected = DoorSys("COM0:");
  expected[17] = "1020";
  expected[18] = "17";
  EXPECT_EQ(Slurp(real), Crlf(expected));
  EXPECT_EQ(Slurp(dir / "node" / "DOOR.SYS"), Crlf(expected));
  for (const auto& e : fs::directory_iterator(dir / "bbs"))
    EXPECT_EQ(e.path().filename(), "DOOR.SYS") << "left behind";
}

INSTANTIATE_TEST_SUITE_P(Links, BridgeWritesBack,
                         ::testing::Values(LinkCase{"Symlink", false}, LinkCase{"HardLink", true}),
                         [](const auto& i) { return std::string(i.param.name); });

// A file system with no room left: the room for the new text is asked for before the old
// text is touched, so the BBS's file stays as it was and the exit code says so.
class BridgeOnAFullDisk : public Bridge {
 protected:
  void SetUp() override {
    Bridge::SetUp();
    if (geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root (CI has it)";
    disk = dir / "disk";
    fs::create_directory(disk);
    ASSERT_EQ(mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=128k"), 0) << std::strerror(errno);
    mounted = true;
  }
  void TearDown() override {
    if (mounted) umount2(disk.c_str(), MNT_DETACH);
    Bridge::TearDown();
  }
  // Fills the disk to its last byte.
  void Fill() {
    int fd = open((disk / "filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    std::string block(4096, 'f');
    while (write(fd, block.data(), block.size()) > 0) {
    }
    while (write(fd, "f", 1) > 0) {
    }
    close(fd);
  }
  fs::path disk;
  bool mounted = false;
};

// A drop file of exactly one page whose carried-back minutes grow a digit: the new text
// needs room the disk does not have.
std::vector<std::string> OnePageDoorSys() {
  std::vector<std::string> lines = DoorSys("COM0:");
  lines[18] = "9";
  lines[17] = "540";
  size_t size = Crlf(lines).size();
  lines[49] += std::string(4096 - size, '.');
  return lines;
}

TEST_F(BridgeOnAFullDisk, LeavesTheDropFileAsItWasAndSaysSo) {
  const std::string before = Crlf(OnePageDoorSys());
  ASSERT_EQ(before.size(), 4096u);
  for (bool hardLink : {false, true}) {
    SCOPED_TRACE(hardLink ? "hard-linked: in place" : "plain: replaced");
    for (const char* f : {"filler", "DOOR.SYS", "LINK.SYS"}) fs::remove(disk / f);
    Spit(disk / "DOOR.SYS", before);
    if (hardLink) fs::create_hard_link(disk / "DOOR.SYS", disk / "LINK.SYS");
    Fill();
    int code = Run((disk / "DOOR.SYS").string(), "", {}, {"SET=timeLeftMinutes=12"});
    std::string err = Slurp(dir / "stderr");
    EXPECT_EQ(code, 254) << err;
    EXPECT_EQ(Slurp(disk / "DOOR.SYS"), before);
    EXPECT_NE(err.find((disk / "DOOR.SYS").string() + ": cannot write back"), std::string::npos)
        << err;
    EXPECT_NE(err.find("No space left on device"), std::string::npos) << err;
    EXPECT_NE(err.find("left as it was"), std::string::npos) << err;
    // With room again, the same call goes through.
    fs::remove(disk / "filler");
    EXPECT_EQ(Run((disk / "DOOR.SYS").string(), "", {}, {"SET=timeLeftMinutes=12"}), 0)
        << Slurp(dir / "stderr");
    std::string after = Slurp(disk / "DOOR.SYS");
    EXPECT_EQ(after.size(), 4097u);
    EXPECT_NE(after.find("\r\n720\r\n12\r\n"), std::string::npos);
  }
}

// The bridge killed (SIGKILL, nothing it can catch) at each of its system calls after the
// door has ended, one run a call: the BBS's file, reached directly or through a symlink,
// is then the old text or the new one, whole, and the next bridge clears what the killed
// one left beside it. (A file with other links is changed in place, where a kill between
// the write and the truncation cannot be helped.)
class BridgeKilled : public Bridge {
 protected:
  // Runs the bridge traced and kills it on entering its n-th system call after the door
  // ended. False when it ended by itself first (every step has been tried).
  bool RunKilledAt(int n, const fs::path& drop) {
    pid_t pid = fork();
    if (pid == 0) {
      int out = open((dir / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(out, 2);
      setenv("OUT", (dir / "seen").c_str(), 1);
      setenv("SET", "timeLeftMinutes=7", 1);
      // The leak check traces the process itself, which a traced one cannot.
      setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
      ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
      std::string work = (dir / "work").string(), door = (dir / "door.sh").string();
      std::string file = drop.string();
      const char* argv[] = {bridge.c_str(), "--work",     work.c_str(), file.c_str(),
                            "--",           door.c_str(), nullptr};
      execv(bridge.c_str(), const_cast<char**>(argv));
      _exit(126);
    }
    int status = 0;
    waitpid(pid, &status, 0);  // stopped at the exec
    ptrace(PTRACE_SETOPTIONS, pid, nullptr, PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL);
    bool doorEnded = false;
    int calls = 0, inject = 0;
    for (;;) {
      ptrace(PTRACE_SYSCALL, pid, nullptr, reinterpret_cast<void*>(intptr_t(inject)));
      inject = 0;
      if (waitpid(pid, &status, 0) != pid) return false;
      if (WIFEXITED(status) || WIFSIGNALED(status)) return false;
      int sig = WSTOPSIG(status);
      if (sig != (SIGTRAP | 0x80)) {
        inject = sig == SIGTRAP ? 0 : sig;
        continue;
      }
      __ptrace_syscall_info info{};
      if (ptrace(PTRACE_GET_SYSCALL_INFO, pid, reinterpret_cast<void*>(sizeof info), &info) <= 0)
        continue;
      if (info.op == PTRACE_SYSCALL_INFO_EXIT && !doorEnded && lastCall == SYS_wait4 &&
          info.exit.rval > 0) {
        doorEnded = true;
      } else if (info.op == PTRACE_SYSCALL_INFO_ENTRY) {
        lastCall = long(info.entry.nr);
        if (doorEnded && ++calls == n) {
          kill(pid, SIGKILL);
          waitpid(pid, &status, 0);
          return true;
        }
      }
    }
  }
  long lastCall = -1;
};

TEST_F(BridgeKilled, AtAnyStepLeavesTheOldTextOrTheNew) {
  const std::string before = Crlf(DoorSys("COM0:"));  // 30 minutes left
  std::vector<std::string> lines = DoorSys("COM0:");
  lines[17] = "420";
  lines[18] = "7";
  const std::string after = Crlf(lines);  // two bytes shorter
  for (bool symlink : {false, true}) {
    SCOPED_TRACE(symlink ? "through a symlink" : "plain");
    fs::path bbs = dir / (symlink ? "linked" : "plain");
    fs::create_directory(bbs);
    fs::path drop = bbs / "DOOR.SYS";
    if (symlink) fs::create_symlink(drop, dir / "DOOR.LNK");
    int steps = 0, oldSeen = 0, newSeen = 0;
    for (int n = 1; n < 1000; ++n) {
      Spit(drop, before);
      if (!RunKilledAt(n, symlink ? dir / "DOOR.LNK" : drop)) break;
      ++steps;
      std::string now = Slurp(drop);
      ASSERT_TRUE(now == before || now == after)
          << "killed at step " << n << ": " << now.size() << " bytes\n"
          << now;
      (now == before ? oldSeen : newSeen)++;
    }
    EXPECT_GT(oldSeen, 0);
    EXPECT_GT(newSeen, 0) << "the kill never came after the write-back";
    EXPECT_LT(steps, 999);
    std::printf("%s: killed at each of %d steps\n", symlink ? "symlinked" : "plain", steps);
    // The last run went through, and left nothing of the killed ones beside the file.
    EXPECT_EQ(Slurp(drop), after);
    for (const auto& e : fs::directory_iterator(bbs)) {
      std::string name = e.path().filename().string();
      EXPECT_EQ(name, "DOOR.SYS") << "left behind";
    }
  }
}

// A socket unit without Accept=yes, or a BBS that hands over the wrong kind of socket:
// named, and the door is not run.
struct SocketCase {
  // Domain and type go straight to socket(). The drop file is the same valid one in each case, so
  // only the kind of socket can cause the refusal.
  const char* name;
  int domain, type;
  bool listening;
  const char* message;
};

class BridgeRefusesTheSocket : public Bridge, public ::testing::WithParamInterface<SocketCase> {};

TEST_P(BridgeRefusesTheSocket, NamesItAndDoesNotRunTheDoor) {
  const SocketCase& c = GetParam();
  // The kernel may return 3 itself or a higher number; Start handles both, so the bridge finds
  // this socket on descriptor 3, the handle Door32() names.
  fd3 = socket(c.domain, c.type | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd3, 0);
  if (c.listening) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is left 0, so the system picks a free one and parallel tests do not collide.
    ASSERT_EQ(bind(fd3, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(fd3, 1), 0);
  }
  EXPECT_EQ(Run("DOOR32.SYS", Crlf(Door32())), 255);
  close(fd3);
  EXPECT_NE(Slurp(dir / "stderr").find(c.message), std::string::npos) << Slurp(dir / "stderr");
  EXPECT_FALSE(DoorRan());
}

INSTANTIATE_TEST_SUITE_P(
    Sockets, BridgeRefusesTheSocket,
    ::testing::Values(
        SocketCase{"Listening", AF_INET, SOCK_STREAM, true,
                   "DOOR32.SYS line 2 (socket handle): descriptor 3 is a listening socket, not a "
                   "caller's connection: a systemd socket unit needs Accept=yes"},
        SocketCase{"Unconnected", AF_INET, SOCK_STREAM, false,
                   "DOOR32.SYS line 2 (socket handle): descriptor 3 is a socket with no caller "
                   "at its other end"},
        SocketCase{"Datagram", AF_INET, SOCK_DGRAM, false,
                   "DOOR32.SYS line 2 (socket handle): descriptor 3 is a datagram socket"}),
    [](const auto& i) { return std::string(i.param.name); });

// The door changes its records just as in the DOOR.SYS test, yet this file must stay the same byte
// for byte.
TEST_F(Bridge, Door32SysCarriesNothingBack) {
  std::string before = Crlf(Door32());
  ASSERT_EQ(Run("DOOR32.SYS", before, {}, {"SET=timeLeftMinutes=17 securityLevel=77"}), 0);
  EXPECT_EQ(Slurp(dir / "DOOR32.SYS"), before);
}

// The template is named EXPRESS.CF1, but the call is on node 2, so the door must find the same
// bytes as EXPRESS.CF2. The file given with --copy keeps its own name and lands beside the records
// in the work folder.
TEST_F(Bridge, TemplateConfigGoesToTheDoorAsItIs) {
  std::string make = std::string(VELKAN_SOURCE_DIR) + "/samples/make_sample_bbs.sh " + records +
                     " " + (dir / "bbs").string() + " >/dev/null";
  ASSERT_EQ(std::system(make.c_str()), 0);
  ASSERT_EQ(Run("DOOR32.SYS", Crlf(Door32()),
                {"--config", (dir / "bbs" / "EXPRESS.CF1").string(), "--work", work.string(),
                 "--copy", (dir / "bbs" / "CONFER.CFG").string()}),
            0);
  EXPECT_EQ(Slurp(dir / "seen" / "EXPRESS.CF2"), Slurp(dir / "bbs" / "EXPRESS.CF1"));
  EXPECT_EQ(Slurp(dir / "seen" / "CONFER.CFG"), Slurp(dir / "bbs" / "CONFER.CFG"));
  EXPECT_EQ(Seen("pcexpress"), work.string());
  EXPECT_TRUE(fs::exists(work / "PCEDOOR.DA2")) << "a work folder that was given is kept";
}

// The bridge gets the door's full path, so the change of folder does not keep it from finding the
// script.
TEST_F(Bridge, DoorRunsInItsOwnFolder) {
  fs::create_directory(dir / "doorhome");
  ASSERT_EQ(Run("DOOR32.SYS", Crlf(Door32()), {"--door-dir", (dir / "doorhome").string()}), 0);
  EXPECT_EQ(Seen("pwd"), (dir / "doorhome").string());
}

// Passes the sample's text on without Crlf, so it is tested with the line endings it is shipped
// with. The name of the record read, PCEDOOR.DA1, also checks that the sample is for node 1.
TEST_F(Bridge, SystemdSampleDropFileNamesTheAcceptedSocket) {
  std::string sample = Slurp(fs::path(VELKAN_SOURCE_DIR) / "samples/hosting/door32-fd3.sys");
  ASSERT_EQ(Run("door32.sys", sample), 0) << Slurp(dir / "stderr");
  EXPECT_EQ(Seen("com1"), "fd:3,telnet");
  EXPECT_NE(Printed("PCEDOOR.DA1").find("userName = \"Guest Caller\"\n"), std::string::npos);
}

// The door notes the folder's path while it runs, and the test looks for it once the bridge has
// ended. The test above with --work shows the opposite rule for a folder that was given.
TEST_F(Bridge, TemporaryWorkFolderGoesAway) {
  ASSERT_EQ(Run("DOOR32.SYS", Crlf(Door32())), 0);
  EXPECT_FALSE(fs::exists(Seen("pcexpress")));
}

// The name is 13 characters but 15 bytes in UTF-8. The record begins with a length byte, so it
// must read 0x0D = 13, counted after conversion, followed by one byte per character: 0x81 for ü
// and 0x9A for Ü in code page 437. That makes the 14 bytes compared.
TEST_F(Bridge, Utf8TextsBecomeThePcsCharacters) {
  ASSERT_EQ(Run("DOOR32.SYS", Crlf(With(Door32(), 6, "Jürgen Ümlaut"))), 0);
  std::string drop = Slurp(dir / "seen" / "PCEDOOR.DA2");
  ASSERT_EQ(drop.size(), velkan::dropFileRecordSize);
  EXPECT_EQ(drop.substr(0, 14), std::string("\x0DJ\x81rgen \x9Amlaut", 14));
}

TEST_F(Bridge, SignalFromTheBbsGoesToTheDoor) {
  pid_t pid = Start("DOOR32.SYS", Crlf(Door32()), {}, {"SLEEP=30"});
  // Waits up to 20 seconds for the door's marker, so the signal is sent while the door runs. The
  // script then becomes sleep through exec, so the signal ends the door process itself and no
  // shell waits in between.
  for (int i = 0; i < 2000 && !fs::exists(dir / "seen" / "sleeping"); ++i) usleep(10000);
  ASSERT_TRUE(fs::exists(dir / "seen" / "sleeping"));
  kill(pid, SIGTERM);
  // The stand-in door ends by the signal; the bridge, still there, says so.
  EXPECT_EQ(Finish(pid), 128 + SIGTERM);
}

// A bridge killed outright: its door hears a hang-up and ends instead of waiting on as
// an orphan, and the next bridge removes the work folder the killed one left.
TEST_F(Bridge, KilledItTakesTheDoorAlongAndTheNextOneClearsItsFolder) {
  fs::path tmp = dir / "tmp";
  fs::create_directory(tmp);
  std::string tmpdir = "TMPDIR=" + tmp.string();
  pid_t pid = Start("DOOR32.SYS", Crlf(Door32()), {}, {"SLEEP=30", tmpdir});
  for (int i = 0; i < 2000 && !fs::exists(dir / "seen" / "sleeping"); ++i) usleep(10000);
  ASSERT_TRUE(fs::exists(dir / "seen" / "sleeping"));
  pid_t doorPid = std::atoi(Seen("pid").c_str());
  ASSERT_GT(doorPid, 0);
  kill(pid, SIGKILL);
  EXPECT_EQ(Finish(pid), -1);
  bool gone = false;
  for (int i = 0; i < 500 && !gone; ++i) {
    // The door is the bridge's child, now the init process's: gone once it is not there.
    gone = kill(doorPid, 0) != 0;
    if (!gone) usleep(10000);
  }
  EXPECT_TRUE(gone) << "the door outlived its bridge";
  if (!gone) kill(doorPid, SIGKILL);
  std::vector<fs::path> left;
  for (const auto& e : fs::directory_iterator(tmp)) left.push_back(e.path());
  ASSERT_EQ(left.size(), 1u) << "the killed bridge left no folder to clear";
  // Someone else's folder of the same form, its maker alive, stays.
  fs::path alive = tmp / ("bbsbridge-" + std::to_string(getpid()) + "-abcdef");
  fs::create_directory(alive);
  ASSERT_EQ(Run("DOOR32.SYS", Crlf(Door32()), {}, {tmpdir}), 0) << Slurp(dir / "stderr");
  EXPECT_FALSE(fs::exists(left[0])) << "the dead bridge's folder is still there";
  EXPECT_TRUE(fs::exists(alive));
  EXPECT_FALSE(fs::exists(Seen("pcexpress"))) << "the bridge's own folder stayed";
}

// Between the bridge's start and the door's there is no moment in which a signal is lost.
TEST_F(Bridge, SignalBeforeTheDoorStartsStillReachesIt) {
  // A large file to copy holds the bridge in its set-up long enough to signal it there.
  fs::path big = dir / "BIG.DAT";
  // 64 << 20 is 67,108,864 bytes.
  Spit(big, std::string(64u << 20, 'x'));
  pid_t pid = Start("DOOR32.SYS", Crlf(Door32()), {"--work", work.string(), "--copy", big.string()},
                    {"SLEEP=30"});
  // The record file appearing in the work folder shows that the bridge is in its set-up. The short
  // steps of half a millisecond, for at most about 10 seconds, leave as much of the copy as
  // possible still to come.
  for (int i = 0; i < 20000 && !fs::exists(work / "PCEDOOR.DA2"); ++i) usleep(500);
  // Looked up before the signal is sent, as the copy goes on meanwhile. It does not decide the
  // test: 143 is expected either way, and a signal that came late only prints a note.
  bool copying = !fs::exists(work / "BIG.DAT");
  kill(pid, SIGTERM);
  EXPECT_EQ(Finish(pid), 128 + SIGTERM) << "the bridge died of it instead of the door";
  if (!copying) std::printf("the signal came after the copy: the set-up was too quick to tell\n");
}

struct EndCase {
  const char* name;
  std::vector<std::string> env;
  std::string door;  // empty: the stand-in
  int code;
};

class BridgeEnds : public Bridge, public ::testing::WithParamInterface<EndCase> {};

TEST_P(BridgeEnds, WithTheDoorsCode) {
  EXPECT_EQ(Run("DOOR32.SYS", Crlf(Door32()), {}, GetParam().env, true, GetParam().door),
            GetParam().code)
      << Slurp(dir / "stderr");
}

// A door's own code passes through unchanged, even 255, which the bridge also uses for its
// refusals. A door killed by signal 9 gives 128 + 9 = 137, as a shell would report it, and a door
// that cannot be found gives 127.
INSTANTIATE_TEST_SUITE_P(Codes, BridgeEnds,
                         ::testing::Values(EndCase{"Normal", {}, "", 0},
                                           EndCase{"CarrierLost", {"CODE=99"}, "", 99},
                                           EndCase{"BadSetting", {"CODE=255"}, "", 255},
                                           EndCase{"KilledBySignal", {"DIE=KILL"}, "", 128 + 9},
                                           EndCase{"NoSuchDoor", {}, "/no/such/door", 127}),
                         [](const auto& i) { return std::string(i.param.name); });

// The bridge's own command line: help on standard output with 0, a fault in one line on
// standard error with 255 and nothing run.
struct CommandLineCase {
  const char* name;
  std::vector<std::string> args;
  int code;
  std::string out;  // what standard output holds
  std::string err;  // standard error, whole
};

class BridgeCommandLine : public Bridge, public ::testing::WithParamInterface<CommandLineCase> {};

TEST_P(BridgeCommandLine, AnswersInOneLineOrWithTheHelp) {
  const auto& c = GetParam();
  std::string command = bridge;
  for (const auto& a : c.args) command += " '" + a + "'";
  command += " >" + (dir / "out").string() + " 2>" + (dir / "err").string() + " </dev/null";
  int status = std::system(command.c_str());
  ASSERT_TRUE(WIFEXITED(status)) << command;
  EXPECT_EQ(WEXITSTATUS(status), c.code) << command;
  EXPECT_NE(Slurp(dir / "out").find(c.out), std::string::npos) << Slurp(dir / "out");
  EXPECT_EQ(Slurp(dir / "err"), c.err);
  EXPECT_FALSE(DoorRan());
}

const std::string kShape = "bbsbridge [options] DROPFILE -- DOOR [ARGS...]";

INSTANTIATE_TEST_SUITE_P(
    Switches, BridgeCommandLine,
    ::testing::Values(
        CommandLineCase{"QuestionMark", {"-?"}, 0, "usage: " + kShape, ""},
        CommandLineCase{"Help", {"--help"}, 0, "usage: " + kShape, ""},
        CommandLineCase{"UnknownOption",
                        {"--wrok", "x", "DOOR32.SYS", "--", "door"},
                        255,
                        "",
                        "bbsbridge: unknown option '--wrok' (bbsbridge --help lists the "
                        "options)\n"},
        CommandLineCase{"BadCharset",
                        {"--charset", "latin1", "DOOR32.SYS", "--", "door"},
                        255,
                        "",
                        "bbsbridge: --charset takes auto, utf8 or cp437, not 'latin1'\n"},
        CommandLineCase{
            "Nothing",
            {},
            255,
            "",
            "bbsbridge: no drop file given: " + kShape + " (--help lists the options)\n"}),
    [](const auto& i) { return std::string(i.param.name); });

}  // namespace
