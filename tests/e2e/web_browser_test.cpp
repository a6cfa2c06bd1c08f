// `velkan web` in a real headless Chromium: the sign-in and where the token does not go, the
// board with its small pictures, a node's screen drawn from its cells and fitted to the
// window, the sysop's keys and buttons reaching the door from one tab or eight, and a
// stopped door that holds up nothing else.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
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

  // Types the token into the page's sign-in form, as the sysop pastes it.
  bool SignIn(const std::string& token) {
    if (!browser.WaitFor("!document.getElementById('signin').hidden")) return false;
    browser.Eval("document.getElementById('tokenInput').value = '" + token +
                 "', document.getElementById('signin').requestSubmit(), true");
    return browser.WaitFor("document.getElementById('link').className === 'up'");
  }

  // As the reload button does it.
  void Reload() {
    browser.Call("Page.reload");
    browser.WaitFor("document.readyState === 'complete'");
  }

  bool OpenSignedIn(const VelkanWeb& web) {
    std::string error;
    return browser.Open(web.Url(), error) && SignIn(web.token());
  }

  fs::path monitor;
  Chromium browser;
};

// The rows of the page's screen as text, as `velkan screen` prints them.
constexpr char kPageText[] =
    "Array.from(document.getElementById('screenText').children).map(r => r.textContent)"
    ".join('\\n')";

// The colour of one pixel of the open screen's canvas, in the cell at row r, column c, dx
// and dy pixels into it; as CSS writes colours.
std::string PixelAt(int r, int c, int dx = 1, int dy = 1) {
  return "(() => { const cv = document.getElementById('screen'); const m = "
         "state.screens.get(state.open); const cw = cv.width / m.cols, ch = cv.height / m.rows; "
         "const d = cv.getContext('2d').getImageData(Math.floor(" +
         std::to_string(c) + " * cw) + " + std::to_string(dx) + ", Math.floor(" +
         std::to_string(r) + " * ch) + " + std::to_string(dy) +
         ", 1, 1).data; return `rgb(${d[0]}, ${d[1]}, ${d[2]})`; })()";
}

// The underscores of the open screen: how many there are, and how many of them left no ink
// in their cell.
constexpr char kUnderscores[] = R"((() => {
  const cv = document.getElementById('screen'), m = state.screens.get(state.open);
  const cw = cv.width / m.cols, ch = cv.height / m.rows, g = cv.getContext('2d');
  let seen = 0, blank = 0, where = '';
  for (let r = 0; r < m.rows; r++) {
    let c = 0;
    for (const [attr, text] of m.lines[r] || []) for (const t of text) {
      if (t === '_') {
        seen++;
        const d = g.getImageData(Math.floor(c * cw), Math.floor(r * ch), Math.ceil(cw),
                                 Math.ceil(ch)).data;
        let ink = false;
        for (let i = 0; i < d.length; i += 4) if (d[i] + d[i + 1] + d[i + 2] > 120) ink = true;
        if (!ink) { blank++; where += ` ${r}:${c}:${attr}`; }
      }
      c++;
    }
  }
  return `${seen} ${blank}${where}`;
})())";

// The open screen within the window, and filling it in one direction.
constexpr char kFitsTheWindow[] = R"((() => {
  const b = document.getElementById('screen').getBoundingClientRect();
  return b.bottom <= innerHeight + 1 && b.right <= innerWidth + 1 &&
         (b.width > innerWidth * 0.8 || b.bottom > innerHeight * 0.85);
})())";

constexpr char kScreenBox[] = R"((() => {
  const b = document.getElementById('screen').getBoundingClientRect();
  return `screen ${b.left},${b.top} to ${b.right},${b.bottom} in ${innerWidth}x${innerHeight}`;
})())";

// A web server of another program on another port of this host, as a local user could
// run one: the first request a browser sends it.
class OtherServer {
 public:
  OtherServer() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd_, 8);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~OtherServer() { close(fd_); }
  int port() const { return port_; }
  std::string Take(int timeoutMs) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) != 1) return "";
    int c = accept(fd_, nullptr, nullptr);
    std::string got;
    char buf[4096];
    while (got.find("\r\n\r\n") == std::string::npos) {
      pollfd q{c, POLLIN, 0};
      if (poll(&q, 1, timeoutMs) != 1) break;
      ssize_t n = read(c, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
    (void)!write(c, ok.data(), ok.size());
    close(c);
    return got;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Every file of the browser's profile that holds text, but the page's own storage (where
// the token is meant to be); the names of those that hold it.
std::vector<std::string> FilesHolding(const fs::path& profile, const std::string& text) {
  std::vector<std::string> found;
  for (auto& e : fs::recursive_directory_iterator(profile)) {
    if (!e.is_regular_file()) continue;
    std::string path = e.path().string();
    if (path.find("/Local Storage/") != std::string::npos) continue;
    std::ifstream in(e.path(), std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (all.find(text) != std::string::npos) found.push_back(path);
  }
  return found;
}

TEST_F(WebBrowser, SignsInWithAFormAndTheTokenGoesNowhereElse) {
  VelkanWeb web;
  ASSERT_TRUE(web.Start({"--listen", "127.0.0.1:0"}, {"VPC_MONITOR=" + monitor.string()}))
      << web.Errors();
  std::string error;
  ASSERT_TRUE(browser.Open(web.Url(), error)) << error;
  ASSERT_TRUE(browser.WaitFor("!document.getElementById('signin').hidden"));
  EXPECT_TRUE(browser.Screenshot((kOutput / "sign-in.png").string()));
  // A wrong token: said so, and still signed out.
  browser.Eval(
      "document.getElementById('tokenInput').value = 'x', "
      "document.getElementById('signin').requestSubmit(), true");
  ASSERT_TRUE(browser.WaitFor("document.getElementById('signinError').textContent !== ''"));
  EXPECT_EQ(Text("document.getElementById('signinError').textContent"), "That is not the token.");
  ASSERT_TRUE(SignIn(web.token())) << Text("document.body.innerText");
  EXPECT_EQ(Text("location.href"), web.Origin() + "/");
  EXPECT_TRUE(browser.WaitFor("!document.getElementById('none').hidden"));
  // No cookie: nothing that the browser would send to another port.
  EXPECT_EQ(Text("document.cookie"), "");
  // The page remembers it for this address: a reload is signed in.
  Reload();
  ASSERT_TRUE(browser.WaitFor("document.getElementById('link').className === 'up'"));
  EXPECT_TRUE(browser.Screenshot((kOutput / "no-nodes.png").string()));

  // What the browser sends to another port's server opens nothing here.
  OtherServer other;
  browser.Eval("location.href = 'http://127.0.0.1:" + std::to_string(other.port()) + "/', true");
  std::string sent = other.Take(15000);
  ASSERT_NE(sent, "");
  EXPECT_EQ(sent.find(web.token()), std::string::npos) << sent;
  std::string replay = sent;
  replay.replace(0, replay.find(" HTTP/1.1"), "GET /api/nodes");
  testsupport::HttpReply r = testsupport::ReadHttp(testsupport::SendHttp(web.port(), replay));
  EXPECT_EQ(r.status, 401) << sent;

  // A new token (the file removed, velkan web started again): the page asks for it.
  ASSERT_TRUE(browser.Open(web.Url(), error)) << error;
  ASSERT_TRUE(browser.WaitFor("document.getElementById('link').className === 'up'"));
  std::string port = std::to_string(web.port());
  std::string first = web.token();
  EXPECT_EQ(web.Stop(), 0);
  fs::remove(web.TokenFile());
  ASSERT_TRUE(web.Start({"--listen", "127.0.0.1:" + port}, {"VPC_MONITOR=" + monitor.string()}))
      << web.Errors();
  ASSERT_NE(web.token(), first);
  ASSERT_TRUE(browser.WaitFor("!document.getElementById('signin').hidden", 20000))
      << Text("document.body.innerText");
  EXPECT_NE(Text("document.getElementById('signinError').textContent").find("token changed"),
            std::string::npos);
  ASSERT_TRUE(SignIn(web.token()));

  // Stopped as systemd stops it, the page still open: an orderly end.
  EXPECT_EQ(web.Stop(), 0) << web.Errors();
  EXPECT_EQ(web.Errors().find("Sanitizer"), std::string::npos) << web.Errors();
  // Neither token in the history, the open tabs, or any other file the browser keeps.
  browser.Close();
  EXPECT_EQ(FilesHolding(browser.Profile(), first), std::vector<std::string>{});
  EXPECT_EQ(FilesHolding(browser.Profile(), web.token()), std::vector<std::string>{});
}

TEST_F(WebBrowser, TwoNodesOnTheBoardAndOneWatchedAndDrivenUntilItsCallEnds) {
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
                              origin + "Authorization: Bearer " + std::string(32, 'f') + "\r\n",
                              "node=1&key=F2")
                .status,
            401);
  EXPECT_EQ(testsupport::Http(web.port(), "POST", "/api/key",
                              web.Auth() + "Origin: http://evil.example\r\n", "node=1&key=F2")
                .status,
            403);

  // The list for a script, with no page open.
  testsupport::HttpReply api = testsupport::Http(web.port(), "GET", "/api/nodes", web.Auth());
  EXPECT_EQ(api.status, 200);
  EXPECT_NE(api.body.find("\"caller\":\"DEMO CALLER\""), std::string::npos) << api.body;
  EXPECT_NE(api.body.find("\"caller\":\"ANNA ANSI\""), std::string::npos) << api.body;

  ASSERT_TRUE(OpenSignedIn(web)) << Text("document.body.innerText");
  // Each row as soon as its door is found, its status when the door has said hello.
  ASSERT_TRUE(
      browser.WaitFor("document.querySelectorAll('#nodes tbody tr').length === 2 && "
                      "[...document.querySelectorAll('#nodes tbody tr')].every(r => "
                      "r.textContent.includes('key wait'))"))
      << Text("document.body.innerText");
  std::string list = Text("document.getElementById('nodes').innerText");
  EXPECT_NE(list.find("DEMO CALLER"), std::string::npos) << list;
  EXPECT_NE(list.find("ANNA ANSI"), std::string::npos) << list;
  EXPECT_NE(list.find("Kiel, Germany"), std::string::npos) << list;
  EXPECT_NE(list.find("tcp 127.0.0.1:"), std::string::npos) << list;
  EXPECT_NE(list.find("key wait"), std::string::npos) << list;
  EXPECT_NE(list.find(std::to_string(one.door.Pid())), std::string::npos) << list;
  // Time online and idle time, as h:mm:ss.
  EXPECT_TRUE(browser.WaitFor(
      "/^0:\\d\\d:\\d\\d$/.test(document.querySelector('#nodes tr[data-id=\"1\"] .online')"
      ".textContent) && /^\\d+:\\d\\d:\\d\\d$/.test(document.querySelector('#nodes "
      "tr[data-id=\"1\"] .idle').textContent)"))
      << list;
  // Both screens as small pictures on the board, drawn.
  ASSERT_TRUE(browser.WaitFor(
      "document.querySelectorAll('#thumbs .thumb canvas').length === 2 && "
      "[...document.querySelectorAll('#thumbs canvas')].every(c => c.width > 100 && "
      "state.screens.has(c.parentNode.dataset.id))"));
  EXPECT_TRUE(browser.Screenshot((kOutput / "board.png").string()));

  ASSERT_TRUE(browser.Eval("document.querySelector('#thumbs .thumb[data-id=\"1\"]').click(), true")
                  .is_boolean());
  ASSERT_TRUE(browser.WaitFor(std::string(kPageText) + ".includes('Press any key to quit')"))
      << Text(kPageText);
  // Nothing above reached the node: its bar still shows page 9.
  std::string tool = Velkan(monitor, "screen 1");
  EXPECT_NE(tool.find("Written with the Velkan door kit"), std::string::npos) << tool;
  EXPECT_EQ(Trimmed(Text(kPageText)), Trimmed(tool));
  // Drawn in the font served with the page, which has every CP437 glyph.
  EXPECT_EQ(browser.Eval("document.fonts.load('16px VelkanCP437').then(f => f.length)"), 1);
  // Every underscore leaves its ink, whichever row it is on.
  std::string underscores = Text(kUnderscores);
  EXPECT_NE(underscores.rfind("0 ", 0), 0u) << "no underscores on the screen";
  EXPECT_EQ(underscores.substr(underscores.find(' ')), " 0")
      << "seen, blank, where: " << underscores;
  // The bar: light grey, its highlights red.
  EXPECT_EQ(Text(PixelAt(0, 0)), "rgb(170, 170, 170)");
  EXPECT_TRUE(
      browser.Eval(
          "(() => { const cv = document.getElementById('screen'); const h = cv.height / "
          "state.screens.get(state.open).rows; const d = cv.getContext('2d').getImageData(0, 0, "
          "cv.width, Math.floor(h)).data; for (let i = 0; i < d.length; i += 4) if (d[i] === 170 "
          "&& "
          "d[i + 1] === 0 && d[i + 2] === 0) return true; return false; })()") == true);
  EXPECT_TRUE(browser.Eval(kFitsTheWindow) == true) << Text(kScreenBox);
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
  EXPECT_TRUE(b.Screenshot((kOutput / "node1-25-lines.png").string()));

  // End: 50 lines, still all in the window.
  b.Press("End", "End", 35, 8);
  ASSERT_TRUE(b.WaitFor("state.screens.get('1').rows === 50")) << Text(kPageText);
  ASSERT_TRUE(b.WaitFor(std::string(kPageText) + ".split('\\n').length === 50"));
  EXPECT_TRUE(browser.Eval(kFitsTheWindow) == true) << Text(kScreenBox);
  EXPECT_TRUE(b.Screenshot((kOutput / "node1-50-lines.png").string()));
  b.Press("End", "End", 35, 8);
  ASSERT_TRUE(b.WaitFor("state.screens.get('1').rows === 25"));

  // Watch only holds over a reload, and sends nothing.
  b.Eval("document.getElementById('watchOnly').click(), true");
  Reload();
  ASSERT_TRUE(
      b.WaitFor("document.getElementById('link').className === 'up' && "
                "document.getElementById('watchOnly').checked"));
  ASSERT_TRUE(b.WaitFor(std::string(kPageText) + ".includes(' Min [ 61]')")) << Text(kPageText);
  b.Eval("document.getElementById('screenBox').focus(), true");
  b.Press("F3", "F3", 114);
  b.Eval("document.getElementById('watchOnly').click(), true");

  // Alt+H typed on the screen asks first, as the button does; "no" sends nothing.
  b.Eval("document.getElementById('screenBox').focus(), true");
  b.Press("h", "KeyH", 72, 1);
  ASSERT_TRUE(b.WaitFor("!document.getElementById('confirm').hidden"));
  EXPECT_EQ(Text("document.getElementById('confirmText').textContent"), "Hang up on the caller?");
  b.Eval("document.getElementById('confirmNo').click(), true");
  // The F3 of watch only never came: the bar shows page 2 still.
  EXPECT_EQ(Velkan(monitor, "screen 1").rfind(" LvL [", 0), 0u);
  b.Press("h", "KeyH", 72, 1);
  ASSERT_TRUE(b.WaitFor("!document.getElementById('confirm').hidden"));
  b.Eval("document.getElementById('confirmYes').click(), true");
  EXPECT_EQ(one.door.Wait(20), 0);
  EXPECT_EQ(one.TimeLeftWrittenBack(), 61);
  ASSERT_TRUE(
      b.WaitFor("document.querySelector('#nodes tr[data-id=\"1\"]').classList.contains('ended')"))
      << Text("document.getElementById('nodes').innerText");
  std::string ended = Text("document.getElementById('ended').innerText");
  EXPECT_NE(ended.find("ErrorLevel 0"), std::string::npos) << ended;
  EXPECT_NE(ended.find("Alt+H"), std::string::npos) << ended;
  EXPECT_TRUE(
      b.WaitFor("document.getElementById('notices').textContent.includes('Node 1: the "
                "call ended')"))
      << Text("document.getElementById('notices').textContent");
  // The other call goes on.
  list = Text("document.getElementById('nodes').innerText");
  EXPECT_NE(list.find("ANNA ANSI"), std::string::npos) << list;
  EXPECT_TRUE(b.Screenshot((kOutput / "node1-ended.png").string()));

  // A door killed: its row says it went away, with no ErrorLevel it never gave.
  kill(two.door.Pid(), SIGKILL);
  ASSERT_TRUE(
      b.WaitFor("document.querySelector('#nodes tr[data-id=\"2\"]').classList.contains('ended')"));
  std::string gone = Text("document.querySelector('#nodes tr[data-id=\"2\"] .state').textContent");
  EXPECT_EQ(gone.find("ErrorLevel"), std::string::npos) << gone;
  EXPECT_NE(gone.find("without a word"), std::string::npos) << gone;

  std::string log = web.Errors();
  EXPECT_NE(log.find("key F2 to node 1 from 127.0.0.1:"), std::string::npos) << log;
  EXPECT_NE(log.find("key S-Up to node 1 from 127.0.0.1:"), std::string::npos) << log;
  EXPECT_NE(log.find("key M-h to node 1 from 127.0.0.1:"), std::string::npos) << log;
  EXPECT_EQ(log.find("key F3"), std::string::npos) << log;
}

TEST_F(WebBrowser, ReadOnlyShowsNoKeysItWouldRefuse) {
  Node one;
  ASSERT_TRUE(one.Start(1, "DEMO CALLER", monitor)) << one.caller.Screen().Text();
  VelkanWeb web;
  ASSERT_TRUE(
      web.Start({"--listen", "127.0.0.1:0", "--read-only"}, {"VPC_MONITOR=" + monitor.string()}))
      << web.Errors();
  ASSERT_TRUE(OpenSignedIn(web));
  ASSERT_TRUE(browser.WaitFor("document.querySelectorAll('#nodes tbody tr').length === 1"));
  browser.Eval("document.querySelector('#nodes tr[data-id=\"1\"]').click(), true");
  ASSERT_TRUE(browser.WaitFor(std::string(kPageText) + ".includes('Press any key to quit')"));
  EXPECT_TRUE(browser.Eval("[...document.querySelectorAll('button[data-key], #chat, "
                           "#watchLabel')].every(e => e.offsetParent === null)") == true);
  EXPECT_TRUE(browser.Eval("!document.getElementById('readOnlyNote').hidden") == true);
  EXPECT_TRUE(browser.Screenshot((kOutput / "read-only.png").string()));
}

TEST_F(WebBrowser, EightTabsEachSendKeys) {
  Node one;
  ASSERT_TRUE(one.Start(1, "DEMO CALLER", monitor)) << one.caller.Screen().Text();
  VelkanWeb web;
  ASSERT_TRUE(web.Start({"--listen", "127.0.0.1:0"}, {"VPC_MONITOR=" + monitor.string()}))
      << web.Errors();
  ASSERT_TRUE(OpenSignedIn(web));
  ASSERT_TRUE(browser.WaitFor("document.querySelectorAll('#nodes tbody tr').length === 1"));
  browser.Eval("document.querySelector('#nodes tr[data-id=\"1\"]').click(), true");
  std::vector<std::string> tabs{browser.Page()};
  std::string error;
  // The others are signed in already: the token is in this address's storage.
  for (int i = 1; i < 8; ++i) {
    ASSERT_TRUE(browser.Open(web.Url() + "#node=1", error)) << error;
    tabs.push_back(browser.Page());
  }
  for (const std::string& t : tabs) {
    browser.Use(t);
    ASSERT_TRUE(browser.WaitFor(std::string(kPageText) +
                                ".includes('Press any key to quit') "
                                "&& document.getElementById('link').className === 'up'"))
        << Text("document.body.innerText");
  }
  browser.Use(tabs[0]);
  browser.Eval("document.querySelector('button[data-key=\"F2\"]').click(), true");
  ASSERT_TRUE(browser.WaitFor(std::string(kPageText) + ".startsWith(' LvL [')"));
  // Each tab adds a minute; each sees what all did.
  for (size_t i = 0; i < tabs.size(); ++i) {
    browser.Use(tabs[i]);
    browser.Eval("document.querySelector('button[data-key=\"S-Up\"]').click(), true");
    std::string want = " Min [ " + std::to_string(61 + i) + "]";
    ASSERT_TRUE(browser.WaitFor(std::string(kPageText) + ".includes('" + want + "')"))
        << "tab " << i + 1 << ": " << Text(kPageText);
  }
  browser.Use(tabs[7]);
  ASSERT_TRUE(browser.WaitFor(std::string(kPageText) + ".includes(' Min [ 68]')"));
}

TEST_F(WebBrowser, StoppedDoorsHoldUpNoOtherNode) {
  Node one, stopped[3];
  ASSERT_TRUE(one.Start(1, "DEMO CALLER", monitor)) << one.caller.Screen().Text();
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(stopped[i].Start(2 + i, "ANNA ANSI", monitor));
    kill(stopped[i].door.Pid(), SIGSTOP);
  }
  VelkanWeb web;
  ASSERT_TRUE(web.Start({"--listen", "127.0.0.1:0"}, {"VPC_MONITOR=" + monitor.string()}))
      << web.Errors();
  ASSERT_TRUE(OpenSignedIn(web));
  // Each listed, said not to answer, with its PID.
  ASSERT_TRUE(browser.WaitFor("document.querySelectorAll('#nodes tbody tr.silent').length === 3"))
      << Text("document.getElementById('nodes').innerText");
  std::string list = Text("document.getElementById('nodes').innerText");
  for (Node& s : stopped) EXPECT_NE(list.find(std::to_string(s.door.Pid())), std::string::npos);
  EXPECT_NE(list.find("not answering"), std::string::npos) << list;
  browser.Eval("document.querySelector('#nodes tr[data-id=\"1\"]').click(), true");
  ASSERT_TRUE(browser.WaitFor(std::string(kPageText) + ".includes('Press any key to quit')"));
  // Node 1's bar flips between two pages five times, each change awaited on the page: as
  // quick with three doors that never answer as with none (were they holding the loop,
  // each round would wait for them).
  auto rounds = [&] {
    auto started = std::chrono::steady_clock::now();
    for (int i = 0; i < 5; ++i) {
      std::string key = i % 2 ? "F3" : "F2";
      browser.Eval("document.querySelector('button[data-key=\"" + key + "\"]').click(), true");
      std::string want = i % 2 ? "!" + std::string(kPageText) + ".startsWith(' LvL [')"
                               : std::string(kPageText) + ".startsWith(' LvL [')";
      if (!browser.WaitFor(want, 20000)) ADD_FAILURE() << key << ": " << Text(kPageText);
    }
    return std::chrono::steady_clock::now() - started;
  };
  auto withStopped = rounds();
  for (Node& s : stopped) kill(s.door.Pid(), SIGCONT);
  ASSERT_TRUE(browser.WaitFor("document.querySelectorAll('#nodes tbody tr.silent').length === 0"))
      << Text("document.getElementById('nodes').innerText");
  auto withNone = rounds();
  EXPECT_LT(withStopped, withNone * 2 + std::chrono::seconds(1))
      << std::chrono::duration<double>(withStopped).count() << " s against "
      << std::chrono::duration<double>(withNone).count() << " s";
}

}  // namespace
