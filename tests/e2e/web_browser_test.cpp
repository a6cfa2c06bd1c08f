// `velkan web` in a real headless Chromium: the sign-in, the nodes listed live, a node's
// screen drawn from its cells, and the sysop's keys and buttons reaching the door.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "host/caller.h"
#include "tests/e2e/door_run.h"
#include "tests/support/chromium.h"
#include "tests/support/missing_tool.h"
#include "tests/support/velkan_web.h"

namespace {

namespace fs = std::filesystem;
using testsupport::Chromium;
using testsupport::VelkanWeb;

constexpr size_t kTimeLeftOffset = 1317;  // the drop file's minutes left

// Runs the velkan tool on the test's monitor folder; its standard output.
std::string Velkan(const fs::path& monitor, const std::string& args) {
  std::string cmd =
      "VPC_MONITOR='" + monitor.string() + "' " VELKAN_BINARY_DIR "/velkan " + args + " 2>&1";
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

// Screen text compared row by row: no blanks at a row's end, no blank rows at the end.
std::string Trimmed(const std::string& text) {
  std::string out, row;
  auto flush = [&] {
    while (!row.empty() && row.back() == ' ') row.pop_back();
    out += row + "\n";
    row.clear();
  };
  for (char c : text) {
    if (c == '\n')
      flush();
    else
      row += c;
  }
  if (!row.empty()) flush();
  while (out.size() >= 2 && out[out.size() - 1] == '\n' && out[out.size() - 2] == '\n')
    out.pop_back();
  return out;
}

// A headless door on node N of a board of its own, its caller on TCP.
struct Node {
  e2e::TempFolder board;
  e2e::DoorRun run;
  e2e::DoorProcess door;
  host::Caller caller;
  int node = 1;

  bool Start(int n, const std::string& callerName, const fs::path& monitor) {
    node = n;
    if (!e2e::MakeSampleBoard(board.path)) return false;
    std::string da = "PCEDOOR.DA" + std::to_string(n), cf = "EXPRESS.CF" + std::to_string(n);
    if (n != 1) {
      fs::rename(board.path / "PCEDOOR.DA1", board.path / da);
      fs::rename(board.path / "EXPRESS.CF1", board.path / cf);
    }
    if (!e2e::Records({"set", (board.path / da).string(), "localLogon=no", "comPortNumber=1",
                       "commDriverType=0", "userName=" + callerName}))
      return false;
    run.folder = board.path;
    run.args = {"-N" + std::to_string(n)};
    run.env = {"PCEXPRESS=" + board.path.string(), "VPC_COM1=tcp-listen:127.0.0.1:0",
               "VPC_PORT_FILE=" + (board.path / "port").string(), "VPC_MONITOR=" + monitor.string(),
               // Minutes left count whole minutes of the clock: start at one's beginning so
               // that none ends during the test.
               "VPC_CLOCK=12:00:00"};
    run.holdStdin = true;
    if (!door.Start(run)) return false;
    std::string port = e2e::WaitForLine(board.path / "port");
    std::string error;
    return !port.empty() && caller.Connect("127.0.0.1:" + port, false, &error) &&
           caller.WaitForText(e2e::kKeyWaitPrompt, 30);
  }

  int TimeLeftWrittenBack() const {
    std::string rec = e2e::ReadFile(board.path / ("PCEDOOR.DA" + std::to_string(node)));
    if (rec.size() < kTimeLeftOffset + 2) return -1;
    return uint8_t(rec[kTimeLeftOffset]) | uint8_t(rec[kTimeLeftOffset + 1]) << 8;
  }
};

// Pictures of the page for a person to look at.
const fs::path kOutput = fs::path(VELKAN_BINARY_DIR) / "test-output" / "web";

class WebBrowser : public ::testing::Test {
 protected:
  void SetUp() override {
    if (testsupport::FindChromium().empty())
      VELKAN_SKIP_WITHOUT_TOOL(
          "no chromium on PATH: the browser tests need Debian's chromium "
          "(scripts/install-deps.sh installs it)");
    char tmpl[] = "/tmp/velkan_web_monitor_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    monitor = tmpl;
    fs::permissions(monitor, fs::perms::owner_all, fs::perm_options::replace);
    fs::create_directories(kOutput);
    std::string error;
    ASSERT_TRUE(browser.Start(error)) << error;
  }
  void TearDown() override {
    if (!monitor.empty()) fs::remove_all(monitor);
  }

  std::string Text(const std::string& expression) {
    auto v = browser.Eval(expression);
    return v.is_string() ? v.get<std::string>() : "";
  }

  fs::path monitor;
  Chromium browser;
};

TEST_F(WebBrowser, SignsInAndTheTokenLeavesTheAddressBar) {
  VelkanWeb web;
  ASSERT_TRUE(web.Start({"--listen", "127.0.0.1:0"}, {"VPC_MONITOR=" + monitor.string()}))
      << web.Errors();
  std::string error;
  ASSERT_TRUE(browser.Open(web.Url(), error)) << error;
  ASSERT_TRUE(browser.WaitFor("document.getElementById('link').className === 'up'"))
      << Text("document.body.innerText");
  EXPECT_EQ(Text("location.href"), web.Origin() + "/");
  // The cookie is the browser's, out of the page's scripts' reach.
  EXPECT_EQ(Text("document.cookie"), "");
  EXPECT_TRUE(browser.WaitFor("!document.getElementById('none').hidden"));
  EXPECT_TRUE(browser.Screenshot((kOutput / "no-nodes.png").string()));
}

// The rows of the page's screen as text, as `velkan screen` prints them.
constexpr char kPageText[] =
    "Array.from(document.getElementById('screen').children).map(r => r.textContent).join('\\n')";

TEST_F(WebBrowser, TwoNodesListedAndOneWatchedAndDrivenUntilItsCallEnds) {
  Node one, two;
  ASSERT_TRUE(one.Start(1, "DEMO CALLER", monitor)) << one.caller.Screen().Text();
  ASSERT_TRUE(two.Start(2, "ANNA ANSI", monitor)) << two.caller.Screen().Text();
  VelkanWeb web;
  ASSERT_TRUE(web.Start({"--listen", "127.0.0.1:0"}, {"VPC_MONITOR=" + monitor.string()}))
      << web.Errors();

  // Requests that must change nothing: no token, a wrong one, another site's page.
  std::string origin = "Origin: " + web.Origin() + "\r\n";
  EXPECT_EQ(testsupport::Http(web.port(), "POST", "/api/key", origin, "node=1&key=F2").status, 401);
  EXPECT_EQ(testsupport::Http(web.port(), "POST", "/api/key",
                              origin + "Cookie: velkan_web=" + std::string(32, 'f') + "\r\n",
                              "node=1&key=F2")
                .status,
            401);
  EXPECT_EQ(testsupport::Http(web.port(), "POST", "/api/key",
                              web.Cookie() + "Origin: http://evil.example\r\n", "node=1&key=F2")
                .status,
            403);

  std::string error;
  ASSERT_TRUE(browser.Open(web.Url(), error)) << error;
  ASSERT_TRUE(browser.WaitFor("document.querySelectorAll('#nodes tbody tr').length === 2"))
      << Text("document.body.innerText");
  std::string list = Text("document.getElementById('nodes').innerText");
  EXPECT_NE(list.find("DEMO CALLER"), std::string::npos) << list;
  EXPECT_NE(list.find("ANNA ANSI"), std::string::npos) << list;
  EXPECT_NE(list.find("Kiel, Germany"), std::string::npos) << list;
  EXPECT_NE(list.find("tcp 127.0.0.1:"), std::string::npos) << list;
  EXPECT_NE(list.find("key wait"), std::string::npos) << list;
  EXPECT_NE(list.find(std::to_string(one.door.Pid())), std::string::npos) << list;

  ASSERT_TRUE(browser.Eval("document.querySelector('#nodes tr[data-id=\"1\"]').click(), true")
                  .is_boolean());
  ASSERT_TRUE(browser.WaitFor(std::string(kPageText) + ".includes('Press any key to quit')"))
      << Text(kPageText);
  // Nothing above reached the node: its bar still shows page 9.
  std::string tool = Velkan(monitor, "screen 1");
  EXPECT_NE(tool.find("Written with the Velkan door kit"), std::string::npos) << tool;
  EXPECT_EQ(Trimmed(Text(kPageText)), Trimmed(tool));
  // Drawn in the font served with the page, which has every CP437 glyph.
  EXPECT_EQ(browser.Eval("document.fonts.load('16px VelkanCP437').then(f => f.length)"), 1);

  // The bar: black on light grey, its highlights red.
  auto style = [&](const std::string& selector) {
    return Text(
        "(s => s.color + ' on ' + s.backgroundColor)(getComputedStyle(document.querySelector('" +
        selector + "')))");
  };
  EXPECT_EQ(style("#screen .row:nth-child(1) span:nth-child(1)"),
            "rgb(0, 0, 0) on rgb(170, 170, 170)");
  EXPECT_EQ(style("#screen .row:nth-child(1) span:nth-child(2)"),
            "rgb(170, 0, 0) on rgb(170, 170, 170)");
  EXPECT_TRUE(browser.Screenshot((kOutput / "node1-page9.png").string()));

  Chromium& b = browser;
  b.Press("F2", "F2", 113);
  ASSERT_TRUE(b.WaitFor(std::string(kPageText) + ".startsWith(' LvL [')")) << Text(kPageText);
  tool = Velkan(monitor, "screen 1");
  EXPECT_EQ(tool.rfind(" LvL [", 0), 0u) << tool;
  EXPECT_NE(Text(kPageText).find(" Min [ 60]"), std::string::npos) << Text(kPageText);

  ASSERT_TRUE(
      b.Eval("document.querySelector('button[data-key=\"S-Up\"]').click(), true").is_boolean());
  ASSERT_TRUE(b.WaitFor(std::string(kPageText) + ".includes(' Min [ 61]')")) << Text(kPageText);
  EXPECT_TRUE(b.Screenshot((kOutput / "node1-page2.png").string()));

  b.Press("h", "KeyH", 72, 1);  // Alt+H: the sysop hangs up
  EXPECT_EQ(one.door.Wait(20), 0);
  EXPECT_EQ(one.TimeLeftWrittenBack(), 61);
  ASSERT_TRUE(
      b.WaitFor("document.querySelector('#nodes tr[data-id=\"1\"]').classList.contains('ended')"))
      << Text("document.getElementById('nodes').innerText");
  std::string ended = Text("document.getElementById('ended').innerText");
  EXPECT_NE(ended.find("ErrorLevel 0"), std::string::npos) << ended;
  EXPECT_NE(ended.find("Alt+H"), std::string::npos) << ended;
  // The other call goes on.
  list = Text("document.getElementById('nodes').innerText");
  EXPECT_NE(list.find("ANNA ANSI"), std::string::npos) << list;
  EXPECT_TRUE(b.Screenshot((kOutput / "node1-ended.png").string()));

  std::string log = web.Errors();
  EXPECT_NE(log.find("sign-in from 127.0.0.1:"), std::string::npos) << log;
  EXPECT_NE(log.find("key F2 to node 1 from 127.0.0.1:"), std::string::npos) << log;
  EXPECT_NE(log.find("key S-Up to node 1 from 127.0.0.1:"), std::string::npos) << log;
  EXPECT_NE(log.find("key M-h to node 1 from 127.0.0.1:"), std::string::npos) << log;
}

}  // namespace
