/*
 * Runs a headless Chromium as a child process and talks to it over two pipes, in JSON messages
 * that each end in a zero byte. Start forks the browser and waits for its first answer; Open then
 * makes a page and stores its session id, which Call adds to page commands. Eval, WaitFor, Press
 * and Screenshot all go through Call, which sends with a fresh id and reads with Next until the
 * reply with that id arrives. Close ends the process, and the destructor then deletes the profile
 * folder.
 */
#include "tests/support/chromium.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>

namespace testsupport {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

std::string Base64Decode(const std::string& in) {
  // bits starts at -8, so a byte comes out once eight bits are in. For "TWFu", T (19) brings it to
  // -2 and W (22) to 4; val is then 19 * 64 + 22 = 1238, and 1238 >> 4 is 77, "M". The padding "="
  // is not in the alphabet and is skipped.
  static const std::string chars =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  int val = 0, bits = -8;
  for (char c : in) {
    size_t p = chars.find(c);
    if (p == std::string::npos) continue;
    val = (val << 6) + static_cast<int>(p);
    bits += 6;
    if (bits >= 0) {
      out += static_cast<char>((val >> bits) & 0xFF);
      bits -= 8;
    }
  }
  return out;
}

}  // namespace

std::string FindChromium() {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  size_t from = 0;
  // The <= lets an empty last entry count: "/usr/bin:" gives "/usr/bin" and then "", which stands
  // for the current folder as it does in a shell.
  while (from <= dirs.size()) {
    size_t to = dirs.find(':', from);
    if (to == std::string::npos) to = dirs.size();
    std::string d = dirs.substr(from, to - from);
    for (const char* name : {"chromium", "chromium-browser"}) {
      std::string candidate = (d.empty() ? "." : d) + "/" + name;
      if (access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    from = to + 1;
  }
  return "";
}

Chromium::~Chromium() {
  // The browser has to be gone before its profile is removed, as it writes there while closing.
  Close();
  if (!profile_.empty()) std::filesystem::remove_all(profile_);
}

void Chromium::Close() {
  if (pid_ > 0) {
    Send({{"id", nextId_++}, {"method", "Browser.close"}});
    auto until = Clock::now() + std::chrono::seconds(5);
    int status = 0;
    // Zero means the child still runs. After five seconds it is killed, and the blocking waitpid
    // collects it so that no zombie stays.
    while (waitpid(pid_, &status, WNOHANG) == 0) {
      if (Clock::now() > until) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        break;
      }
      usleep(20000);
    }
  }
  // With all three back at -1, a second Close, such as the destructor's, does nothing.
  pid_ = -1;
  if (toBrowser_ >= 0) close(toBrowser_);
  if (fromBrowser_ >= 0) close(fromBrowser_);
  toBrowser_ = fromBrowser_ = -1;
}

bool Chromium::Start(std::string& error) {
  std::string exe = FindChromium();
  if (exe.empty()) {
    error = "no chromium on PATH (scripts/install-deps.sh installs Debian's)";
    return false;
  }
  char tmpl[] = "/tmp/velkan_chromium_XXXXXX";
  profile_ = mkdtemp(tmpl);
  int in[2], out[2];  // in: we write, the browser reads fd 3; out: it writes fd 4
  // Close-on-exec keeps our own ends out of the browser; holding in[1] itself, it would not see
  // end of file when we close ours.
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
    error = "no pipes";
    return false;
  }
  std::vector<std::string> args{exe,
                                "--headless",
                                "--disable-gpu",
                                "--disable-quic",
                                "--no-first-run",
                                "--disable-background-networking",
                                "--disable-component-update",
                                "--disable-sync",
                                "--disable-dev-shm-usage",
                                "--user-data-dir=" + profile_,
                                "--remote-debugging-pipe",
                                "--window-size=1280,1100"};
  // Its sandbox cannot start as root; anyone else keeps it.
  if (geteuid() == 0) args.push_back("--no-sandbox");
  args.push_back("about:blank");
  pid_ = fork();
  if (pid_ == 0) {
    // Out of the way first, so that neither end lands on the other's number.
    int r = fcntl(in[0], F_DUPFD, 10), w = fcntl(out[1], F_DUPFD, 10);
    // Copies made by dup2 lack the close-on-exec flag, so 3 and 4 survive execv.
    dup2(r, 3);
    dup2(w, 4);
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    std::string log = profile_ + "/chromium.log";
    int l = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(l, 1);
    dup2(l, 2);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(exe.c_str(), argv.data());
    // _exit leaves out the exit handlers and stdio buffers inherited from the test process, which
    // must not run or be flushed twice.
    _exit(127);
  }
  close(in[0]);
  // While we held this write end, a browser that died would give no end of file, and Next would
  // wait out its whole time.
  close(out[1]);
  toBrowser_ = in[1];
  fromBrowser_ = out[0];
  // Also shows whether execv worked: if it failed, the pipe closes, Next returns null and so does
  // Call.
  json v = Call("Browser.getVersion", json::object(), false);
  if (v.is_null()) {
    error = "chromium did not answer on its DevTools pipe";
    return false;
  }
  return true;
}

bool Chromium::Open(const std::string& url, std::string& error) {
  json target = Call("Target.createTarget", {{"url", "about:blank"}}, false);
  if (target.is_null()) {
    error = "no new page";
    return false;
  }
  // With flatten, page messages share this pipe and are told apart by their sessionId.
  json attached =
      Call("Target.attachToTarget", {{"targetId", target["targetId"]}, {"flatten", true}}, false);
  if (attached.is_null()) {
    error = "could not attach to the page";
    return false;
  }
  session_ = attached["sessionId"];
  Call("Page.enable");
  Call("Runtime.enable");
  // Keys reach a headless page only while it has the focus.
  Call("Emulation.setFocusEmulationEnabled", {{"enabled", true}});
  json nav = Call("Page.navigate", {{"url", url}});
  if (nav.is_null() || nav.contains("errorText")) {
    error = "could not open " + url;
    return false;
  }
  return WaitFor("document.readyState === 'complete'");
}

bool Chromium::Send(const json& message) {
  std::string bytes = message.dump();
  // dump escapes control characters, so a zero byte cannot occur inside the message.
  bytes.push_back('\0');
  size_t sent = 0;
  while (sent < bytes.size()) {
    ssize_t n = write(toBrowser_, bytes.data() + sent, bytes.size() - sent);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

json Chromium::Next(int timeoutMs) {
  auto until = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    // One read may bring part of a message or several, so the rest stays in pending_ for the next
    // call. Buffered messages are handed out even when timeoutMs is 0.
    size_t end = pending_.find('\0');
    if (end != std::string::npos) {
      std::string one = pending_.substr(0, end);
      pending_.erase(0, end + 1);
      return json::parse(one, nullptr, false);
    }
    int left = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count());
    if (left <= 0) return nullptr;
    pollfd p{fromBrowser_, POLLIN, 0};
    if (poll(&p, 1, left) <= 0) return nullptr;
    char buf[65536];
    ssize_t n = read(fromBrowser_, buf, sizeof buf);
    if (n <= 0) return nullptr;
    pending_.append(buf, static_cast<size_t>(n));
  }
}

json Chromium::Call(const std::string& method, const json& params, bool onPage, int timeoutMs) {
  int id = nextId_++;
  json m = {{"id", id}, {"method", method}, {"params", params}};
  if (onPage && !session_.empty()) m["sessionId"] = session_;
  if (!Send(m)) return nullptr;
  auto until = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    // Worked out anew for each message, so a stream of events cannot stretch the limit.
    int left = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count());
    json r = Next(left > 0 ? left : 0);
    if (r.is_null()) return nullptr;
    // A late reply to an earlier call that timed out has a lower id and is passed over like an
    // event.
    if (r.contains("id") && r["id"] == id) {
      if (r.contains("error")) return nullptr;
      return r.value("result", json::object());
    }
    // Events are not needed: the tests look at the page itself.
  }
}

json Chromium::Eval(const std::string& expression) {
  json r = Call("Runtime.evaluate",
                {{"expression", expression}, {"returnByValue", true}, {"awaitPromise", true}});
  // Null can mean a failed call, a script that threw, or a value that is itself null or undefined.
  if (r.is_null() || r.contains("exceptionDetails")) return nullptr;
  return r["result"].value("value", json());
}

bool Chromium::WaitFor(const std::string& expression, int timeoutMs) {
  auto until = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (Clock::now() < until) {
    // The brackets keep "a || b" whole under the !!. The expression should give a plain value,
    // since a promise object counts as true before it settles. A script that throws counts as not
    // yet true.
    json v = Eval("!!(" + expression + ")");
    if (v.is_boolean() && v.get<bool>()) return true;
    usleep(50000);
  }
  return false;
}

void Chromium::Press(const std::string& key, const std::string& code, int keyCode, int modifiers) {
  // Only a single character without Alt (1) or Ctrl (2) carries text. "a" with 0 types an a;
  // "Enter", or "c" with 2, goes as a raw key. Shift (8) passes the test, so key must already be
  // the shifted character, "A" and not "a".
  json down = {{"type", key.size() == 1 && (modifiers & 3) == 0 ? "keyDown" : "rawKeyDown"},
               {"key", key},
               {"code", code},
               {"windowsVirtualKeyCode", keyCode},
               {"nativeVirtualKeyCode", keyCode},
               {"modifiers", modifiers}};
  if (key.size() == 1 && (modifiers & 3) == 0) down["text"] = key;
  Call("Input.dispatchKeyEvent", down);
  Call("Input.dispatchKeyEvent", {{"type", "keyUp"},
                                  {"key", key},
                                  {"code", code},
                                  {"windowsVirtualKeyCode", keyCode},
                                  {"nativeVirtualKeyCode", keyCode},
                                  {"modifiers", modifiers}});
}

bool Chromium::Screenshot(const std::string& path) {
  json r = Call("Page.captureScreenshot", {{"format", "png"}});
  if (r.is_null() || !r.contains("data")) return false;
  std::ofstream out(path, std::ios::binary);
  out << Base64Decode(r["data"].get<std::string>());
  // False when the file could not be opened.
  return static_cast<bool>(out);
}

}  // namespace testsupport
