// The node monitor's frames, screen updates and status lines, the monitor folder's
// checks and the sockets' names.
#include "host/monitor_protocol.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "host/monitor_folder.h"

namespace {

namespace fs = std::filesystem;
using namespace host::monitor;

// A frame is a four byte header and then the payload: kKeys with "abc" starts 02 00 03 00, the
// kind first and the payload's length, low byte first, in the last two. TakeMessage cuts one whole
// frame off the front, so the second call finds the status frame and leaves the string empty.
TEST(MonitorFrames, AreTakenWholeOneAtATime) {
  std::string wire;
  AppendMessage(wire, kKeys, "abc");
  AppendMessage(wire, kStatus, "");
  EXPECT_EQ(wire.substr(0, 4), std::string("\x02\x00\x03\x00", 4));
  // Five of the first frame's seven bytes: a full header that promises three payload bytes, and
  // one of them. The string must stay as it was, so that later bytes can be appended to it.
  std::string part = wire.substr(0, 5);
  Message m;
  EXPECT_EQ(TakeMessage(part, m), 0) << "a frame cut short waits for the rest";
  EXPECT_EQ(part.size(), 5u);
  EXPECT_EQ(TakeMessage(wire, m), 1);
  EXPECT_EQ(m.kind, kKeys);
  EXPECT_EQ(m.payload, "abc");
  EXPECT_EQ(TakeMessage(wire, m), 1);
  EXPECT_EQ(m.kind, kStatus);
  EXPECT_EQ(m.payload, "");
  EXPECT_TRUE(wire.empty());
  // The second byte is 'E' where AppendMessage wrote 00. The result -1 keeps this apart from 0,
  // which asks for more bytes.
  std::string garbage = "GET / HTTP/1.0\r\n";
  EXPECT_EQ(TakeMessage(garbage, m), -1) << "a set reserved byte is not a frame";
}

// Cells are pairs of character and attribute, so Rows(3, 2, 'b') holds 2 * 80 * 2 = 320 bytes for
// rows 3 and 4. The range is not checked here, which lets the tests build updates that do not fit.
ScreenUpdate Rows(uint8_t first, uint8_t count, char ch, uint8_t rows = 25) {
  ScreenUpdate u;
  u.rows = rows;
  u.cols = 80;
  u.firstRow = first;
  u.rowCount = count;
  for (int i = 0; i < count * 80; ++i) {
    u.cells += ch;
    u.cells += char(0x1E);
  }
  return u;
}

TEST(MonitorScreen, UpdatesReplaceTheirRowsAndANewSizeTheScreen) {
  RemoteScreen s;
  EXPECT_FALSE(s.Known());
  ScreenUpdate whole = Rows(0, 25, 'a');
  ScreenUpdate back;
  ASSERT_TRUE(DecodeScreen(EncodeScreen(whole), back));
  ASSERT_TRUE(s.Apply(back));
  ScreenUpdate two = Rows(3, 2, 'b');
  two.cursorRow = 4;
  two.cursorCol = 7;
  ASSERT_TRUE(DecodeScreen(EncodeScreen(two), back));
  ASSERT_TRUE(s.Apply(back));
  // Rows 2 and 5 border the update of rows 3 and 4; both must keep the 'a' of the first update.
  EXPECT_EQ(s.Char(2, 0), 'a');
  EXPECT_EQ(s.Char(3, 79), 'b');
  EXPECT_EQ(s.Char(4, 0), 'b');
  EXPECT_EQ(s.Char(5, 0), 'a');
  EXPECT_EQ(s.Attr(3, 0), 0x1E);
  EXPECT_EQ(s.Cursor().cursorRow, 4);
  EXPECT_EQ(s.Cursor().cursorCol, 7);
  // 50 lines: what was there is gone, the rows not sent are blank.
  ASSERT_TRUE(s.Apply(Rows(0, 1, 'c', 50)));
  EXPECT_EQ(s.Rows(), 50);
  EXPECT_EQ(s.Char(0, 0), 'c');
  EXPECT_EQ(s.Char(3, 0), ' ');
  EXPECT_EQ(s.Attr(3, 0), 0x07);
}

TEST(MonitorScreen, UpdatesThatDoNotFitAreRefused) {
  ScreenUpdate u;
  // Row 24 is the last of 25, and two rows from there would need a row 25.
  std::string wire = EncodeScreen(Rows(24, 2, 'x'));  // past the last row
  EXPECT_FALSE(DecodeScreen(wire, u));
  wire = EncodeScreen(Rows(0, 1, 'x'));
  EXPECT_FALSE(DecodeScreen(wire.substr(0, wire.size() - 1), u)) << "cells cut short";
  EXPECT_FALSE(DecodeScreen("", u));
  RemoteScreen s;
  // This update skips DecodeScreen, so Apply has to check the range itself, and a refused update
  // must leave the screen unknown.
  EXPECT_FALSE(s.Apply(Rows(24, 2, 'x')));
  EXPECT_FALSE(s.Known());
}

TEST(MonitorStatus, LinesKeepTheirOrderAndLoseLineEnds) {
  // A line end inside a value would split its line in two, so "A\nB" comes back as "A B". An empty
  // value keeps its entry, hence three fields, but StatusValue gives "" for it and for an absent
  // key alike.
  StatusFields f = {{"node", "1"}, {"caller", "A\nB"}, {"minutes", ""}};
  StatusFields back = DecodeStatus(EncodeStatus(f));
  ASSERT_EQ(back.size(), 3u);
  EXPECT_EQ(back[0].first, "node");
  EXPECT_EQ(StatusValue(back, "caller"), "A B");
  EXPECT_EQ(StatusValue(back, "minutes"), "");
  EXPECT_EQ(StatusValue(back, "absent"), "");
}

struct NameCase {
  const char* name;
  int node, pid;
  bool ok;
};

// A pid of 0 stands for a name without a pid part, which is why "node1-0" is refused: written back
// it would be "node1". Accepted names must come out of NodeSocketName unchanged.
TEST(MonitorSocketNames, ReadBack) {
  const NameCase cases[] = {
      {"node1", 1, 0, true},  {"node12", 12, 0, true}, {"node1-4242", 1, 4242, true},
      {"node", 0, 0, false},  {"node1-", 0, 0, false}, {"node1-0", 0, 0, false},
      {"nodex", 0, 0, false}, {"xnode1", 0, 0, false}, {"node1.sock", 0, 0, false}};
  for (const NameCase& c : cases) {
    int node = -1, pid = -1;
    EXPECT_EQ(host::ParseNodeSocketName(c.name, node, pid), c.ok) << c.name;
    if (!c.ok) continue;
    EXPECT_EQ(node, c.node) << c.name;
    EXPECT_EQ(pid, c.pid) << c.name;
    EXPECT_EQ(host::NodeSocketName(node, pid), c.name);
  }
}

class MonitorFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/monitor_folder_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  void TearDown() override { fs::remove_all(dir); }
  fs::path dir;
};

// The second argument of FindMonitorFolder allows making the folder: with false a missing one is
// an error, with true it is made with mode 0700. "off" succeeds with an empty path, and must clear
// the path f still holds from the call before.
TEST_F(MonitorFolderTest, IsMadeOwnAndClosed) {
  host::MonitorFolder f;
  std::string error;
  std::string path = (dir / "mon").string();
  EXPECT_FALSE(host::FindMonitorFolder(path.c_str(), false, f, &error)) << "tools only look";
  ASSERT_TRUE(host::FindMonitorFolder(path.c_str(), true, f, &error)) << error;
  EXPECT_EQ(f.path, path);
  EXPECT_FALSE(f.groupShared);
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_TRUE(host::FindMonitorFolder("off", true, f, &error));
  EXPECT_TRUE(f.path.empty());
}

TEST_F(MonitorFolderTest, GroupBitsMakeItShared) {
  host::MonitorFolder f;
  std::string error;
  fs::path shared = dir / "shared";
  fs::create_directory(shared);
  // The mode is set by chmod because the umask may take bits away from a newly made folder.
  chmod(shared.c_str(), 02770);
  ASSERT_TRUE(host::FindMonitorFolder(shared.c_str(), false, f, &error)) << error;
  EXPECT_TRUE(f.groupShared);
}

TEST_F(MonitorFolderTest, UnsafeFoldersAreRefusedWithTheReason) {
  host::MonitorFolder f;
  std::string error;
  fs::path open = dir / "open";
  fs::create_directory(open);
  chmod(open.c_str(), 0777);
  EXPECT_FALSE(host::FindMonitorFolder(open.c_str(), true, f, &error));
  EXPECT_NE(error.find("open to others"), std::string::npos) << error;
  fs::path real = dir / "real";
  fs::create_directory(real);
  // The target would pass with this mode, so the link itself is the only ground for refusing.
  chmod(real.c_str(), 0700);
  fs::create_directory_symlink(real, dir / "link");
  EXPECT_FALSE(host::FindMonitorFolder((dir / "link").c_str(), true, f, &error));
  EXPECT_NE(error.find("symlink"), std::string::npos) << error;
  std::string file = (dir / "file").string();
  std::system(("touch " + file).c_str());
  EXPECT_FALSE(host::FindMonitorFolder(file.c_str(), true, f, &error));
  EXPECT_NE(error.find("not a folder"), std::string::npos) << error;
  EXPECT_FALSE(host::FindMonitorFolder("relative", true, f, &error));
  EXPECT_NE(error.find("absolute"), std::string::npos) << error;
}

TEST_F(MonitorFolderTest, TheDefaultIsTheRuntimeFolder) {
  host::MonitorFolder f;
  std::string error;
  const char* saved = std::getenv("XDG_RUNTIME_DIR");
  // The value is copied, since setenv may make the pointer from getenv invalid. The variable is
  // put back before the first ASSERT, which would leave the test early.
  std::string keep = saved ? saved : "";
  setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
  bool ok = host::FindMonitorFolder(nullptr, true, f, &error);
  if (saved)
    setenv("XDG_RUNTIME_DIR", keep.c_str(), 1);
  else
    unsetenv("XDG_RUNTIME_DIR");
  ASSERT_TRUE(ok) << error;
  EXPECT_EQ(f.path, (dir / "velkan").string());
}

}  // namespace
