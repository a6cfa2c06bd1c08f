// The oneliner door as callers on TCP use it: the wall's last lines and who else is on,
// two nodes adding at once while another program holds the wall, every old line kept;
// its own argument and help beside the kit's.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "host/caller.h"
#include "tests/e2e/door_run.h"

namespace {

using namespace e2e;

// Start waits for this question, so a node that has started stands at its prompt.
constexpr char kAsk[] = "Add a line to the wall? [Y/n] ";
constexpr char kBusy[] = "Another program is using the file, please wait...";

// Twelve numbered lines, two more than the door shows, so 1 and 2 fall off the screen. A tab parts
// name from text and CR LF ends each line, as in the lines the door adds. The result is the same
// on each call, so it serves both as the file's content and as the expected value.
std::string OldWall() {
  std::string wall;
  for (int i = 1; i <= 12; ++i)
    wall += "Old Caller " + std::to_string(i) + "\tline number " + std::to_string(i) + "\r\n";
  return wall;
}

// A door on node n of the shared board with its caller on TCP.
struct WallNode {
  DoorRun run;
  DoorProcess door;
  host::Caller caller;

  // Returns true only when the caller has seen the question. Nodes other than 1 get copies of node
  // 1's two files, so those must already be on the board.
  bool Start(const fs::path& board, const fs::path& monitor, int n, const std::string& name) {
    std::string da = "PCEDOOR.DA" + std::to_string(n), cf = "EXPRESS.CF" + std::to_string(n);
    if (n != 1) {
      fs::copy_file(board / "PCEDOOR.DA1", board / da, fs::copy_options::overwrite_existing);
      fs::copy_file(board / "EXPRESS.CF1", board / cf, fs::copy_options::overwrite_existing);
    }
    // A copied drop file still carries node 1's user; the name set here is what the wall and the
    // list of who is on will show.
    if (!Records({"set", (board / da).string(), "--type", "dropfile", "localLogon=no",
                  "comPortNumber=1", "commDriverType=0", "userName=" + name}))
      return false;
    fs::path portFile = board / ("port" + std::to_string(n));
    run.folder = board;
    run.program = "oneliner";
    run.tag = std::to_string(n);
    run.args = {"-N" + std::to_string(n)};
    // Port 0 lets the system pick a free port, so two doors never ask for the same one. The number
    // comes back through a port file of the node's own.
    run.env = {"PCEXPRESS=" + board.string(), "VPC_COM1=tcp-listen:127.0.0.1:0",
               "VPC_PORT_FILE=" + portFile.string(), "VPC_MONITOR=" + monitor.string()};
    run.holdStdin = true;
    if (!door.Start(run)) return false;
    std::string port = WaitForLine(portFile);
    std::string error;
    // The empty check comes first, so a door that published no port fails here without a dial.
    return !port.empty() && caller.Connect("127.0.0.1:" + port, false, &error) &&
           caller.WaitForText(kAsk, 30);
  }
  std::string Seen() const { return caller.Received(); }
};

class OnelinerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(MakeSampleBoard(board.path));
    fs::permissions(monitor.path, fs::perms::owner_all, fs::perm_options::replace);
    WriteFile(board.path / "ONELINER.DAT", OldWall());
  }
  // Nodes of one test are given the same two folders, which puts them on one board.
  TempFolder board, monitor;
};

TEST_F(OnelinerTest, TwoNodesAddAtOnceWhileAnotherProgramHoldsTheWall) {
  // The index is one less than the node number: nodes[1] is node 2.
  WallNode nodes[2];
  ASSERT_TRUE(nodes[1].Start(board.path, monitor.path, 2, "Second Caller"));
  ASSERT_TRUE(nodes[0].Start(board.path, monitor.path, 1, "First Caller"));

  // The last ten lines in their colours, the first two no longer shown.
  host::VtermScreen& first = nodes[0].caller.Screen();
  // The newline in each search matters: without it "line number 1" would also be found in "line
  // number 10".
  std::string text = first.Text();
  EXPECT_NE(text.find("line number 12\n"), std::string::npos) << text;
  EXPECT_NE(text.find("line number 3\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("line number 2\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("line number 1\n"), std::string::npos) << text;
  // With no match the loop stops at Rows(), and the assertion below ends the test before that row
  // is read.
  int row = 0;
  while (row < first.Rows() && first.RowText(row).find("Old Caller 12") == std::string::npos) ++row;
  ASSERT_LT(row, first.Rows());
  int nameCol = int(first.RowText(row).find("Old Caller 12"));
  int textCol = int(first.RowText(row).find("line number 12"));
  EXPECT_EQ(first.AttrAt(row, nameCol), 0x0E) << "the name in yellow";
  EXPECT_EQ(first.AttrAt(row, textCol), 0x0F) << "the text in white";
  // Node 2 started first, so node 1 finds it on the board with its caller.
  EXPECT_TRUE(first.Contains("Node 2: Second Caller")) << first.Text();

  // A shared lock lets others read but keeps out an exclusive lock, so both doors must wait before
  // they can write.
  int foreign = open((board.path / "ONELINER.DAT").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(foreign, 0);
  ASSERT_EQ(flock(foreign, LOCK_SH), 0);
  // The "y" answers the question and the rest, up to the return, is the line. Both are sent before
  // either is waited for, so the two nodes wait together.
  for (int i = 0; i < 2; ++i)
    ASSERT_TRUE(
        nodes[i].caller.Send("y" + std::string("Hello from node ") + std::to_string(i + 1) + "\r"));
  for (int i = 0; i < 2; ++i)
    EXPECT_TRUE(nodes[i].caller.WaitForText(kBusy, 20)) << "node " << i + 1 << ":\n"
                                                        << nodes[i].caller.Screen().Text();
  // Time enough for a door that ignored the lock to show itself by a changed file.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  EXPECT_EQ(ReadFile(board.path / "ONELINER.DAT"), OldWall()) << "written while held";
  // This is the lock's only descriptor, so closing it releases the wall to both doors at once.
  close(foreign);

  for (int i = 0; i < 2; ++i) {
    EXPECT_TRUE(nodes[i].caller.WaitForText("Your line is on the wall.", 20))
        << "node " << i + 1 << ":\n"
        << nodes[i].caller.Screen().Text();
    EXPECT_TRUE(nodes[i].caller.WaitForText("Press any key", 10));
    // The door waits for this key before it ends.
    nodes[i].caller.Send("x");
    bool timedOut = false;
    EXPECT_EQ(nodes[i].door.Wait(30, &timedOut), 0) << "node " << i + 1;
    EXPECT_FALSE(timedOut);
  }
  std::string wall = ReadFile(board.path / "ONELINER.DAT");
  // A search from the end limited to position 0 tests only whether the wall begins with the old
  // lines.
  EXPECT_EQ(wall.rfind(OldWall(), 0), 0u) << "an old line lost:\n" << wall;
  // The check above doesn't stop the test, and substr throws if it starts past the end, so a
  // shortened wall needs the min.
  std::string added = wall.substr(std::min(wall.size(), OldWall().size()));
  std::string one = "First Caller\tHello from node 1\r\n",
              two = "Second Caller\tHello from node 2\r\n";
  // Either node may get the lock first, but each line must be there once and whole.
  EXPECT_TRUE(added == one + two || added == two + one) << added;
}

struct RefusedCase {
  const char* name;
  const char* typed;
  const char* word;
};

class OnelinerRefusal : public OnelinerTest, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(OnelinerRefusal, LeavesTheWallAsItWas) {
  WallNode node;
  ASSERT_TRUE(node.Start(board.path, monitor.path, 1, "First Caller"));
  EXPECT_TRUE(node.caller.Screen().Contains("Nobody else is on the board."));
  node.caller.Send(GetParam().typed);
  EXPECT_TRUE(node.caller.WaitForText(GetParam().word, 20)) << node.caller.Screen().Text();
  EXPECT_TRUE(node.caller.WaitForText("Press any key", 10));
  node.caller.Send("x");
  EXPECT_EQ(node.door.Wait(30), 0);
  EXPECT_EQ(ReadFile(board.path / "ONELINER.DAT"), OldWall());
}

// Three blanks count as an empty line. The repeated one differs from the wall's last text in case,
// a trailing blank and the caller's name, and is still refused. "No" has no message of its own, so
// its word is the closing prompt.
INSTANTIATE_TEST_SUITE_P(
    Lines, OnelinerRefusal,
    ::testing::Values(RefusedCase{"Empty", "y   \r", "An empty line adds nothing to the wall."},
                      RefusedCase{"Repeated", "yLINE NUMBER 12 \r",
                                  "That line is on the wall already."},
                      RefusedCase{"No", "n", "Press any key"}),
    [](const ::testing::TestParamInfo<RefusedCase>& i) { return std::string(i.param.name); });

TEST_F(OnelinerTest, ItsOwnArgumentAndHelpBesideTheKits) {
  DoorRun help{board.path, {"-?"}};
  help.program = "oneliner";
  DoorResult h = RunDoor(help);
  EXPECT_EQ(h.exitCode, 0);
  EXPECT_NE(h.out.find(" -?  This help screen switch"), std::string::npos) << h.out;
  EXPECT_NE(h.out.find(" view  Show the wall and who is on, and add nothing"), std::string::npos)
      << h.out;

  DoorRun view{board.path, {"-N1", "view"}};
  view.program = "oneliner";
  view.env = {"PCEXPRESS=" + board.path.string(), "VPC_MONITOR=" + monitor.path.string()};
  view.keys = "x";
  DoorResult v = RunDoor(view);
  EXPECT_EQ(v.exitCode, 0) << v.out;
  EXPECT_NE(v.screen.find("line number 12"), std::string::npos) << v.screen;
  EXPECT_EQ(v.screen.find("Add a line"), std::string::npos) << v.screen;

  DoorRun bad{board.path, {"-N1", "scores"}};
  bad.program = "oneliner";
  EXPECT_EQ(RunDoor(bad).exitCode, 1);
}

}  // namespace
