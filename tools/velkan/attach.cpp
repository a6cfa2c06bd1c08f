#include "tools/velkan/attach.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "host/host_clock.h"
#include "host/terminal.h"
#include "pc/keyboard.h"
#include "tools/velkan/monitor_client.h"

namespace velkan_tool {

namespace {

namespace mon = host::monitor;

constexpr uint8_t kDetachKey = 0x1D;   // Ctrl+]
constexpr uint8_t kDetachScan = 0x1B;  // the ] key
constexpr int64_t kNoticeMicros = 4000000;
// At most one redraw per 30 ms, so a burst of screen messages ends up in one drawing.
constexpr int64_t kRedrawMicros = 30000;

// The node's screen as the terminal draws it.
class NodePicture : public host::TerminalPicture {
 public:
  explicit NodePicture(const mon::RemoteScreen& s) : s_(s) {}
  // Until a screen has been received there is no real size, so the usual 25 by 80 stands in.
  int Rows() const override { return s_.Known() ? s_.Rows() : 25; }
  int Cols() const override { return s_.Known() ? s_.Cols() : 80; }
  host::ScreenCell Cell(int row, int col) const override { return s_.Cell(row, col); }
  uint8_t Char(int row, int col) const override { return s_.Char(row, col); }
  uint8_t Attr(int row, int col) const override { return s_.Attr(row, col); }
  uint8_t Mode() const override { return s_.Mode(); }
  Cursor CursorNow() const override {
    const mon::ScreenUpdate& c = s_.Cursor();
    return Cursor{c.cursorRow, c.cursorCol, c.cursorStart, c.cursorEnd, c.cursorHidden};
  }
  uint32_t ChangeCount() const override { return changes_; }
  void Changed() { ++changes_; }

 private:
  // A reference into the Connection, which therefore has to outlive the picture; RunAttach
  // declares the connection first.
  const mon::RemoteScreen& s_;
  uint32_t changes_ = 0;
};

int TerminalColumns() {
  winsize ws{};
  return ioctl(1, TIOCGWINSZ, &ws) == 0 && ws.ws_col ? ws.ws_col : 80;
}

// The longest wording that fits the terminal's one notice row, so why and how to detach
// both show.
std::string Greeting(const Connection& c) {
  std::string node = "node " + std::to_string(c.Node());
  if (c.GrantedMode() == mon::kAttach) return " Attached to " + node + ". Ctrl+] detaches. ";
  std::string why = c.Notice().empty() ? "read-only" : c.Notice();
  const std::string forms[] = {
      " Watching " + node + ", " + why + ". Ctrl+] detaches. ",
      " Node " + std::to_string(c.Node()) + ", " + why + ". Ctrl+] detaches. ",
      " " + why + ". Ctrl+] detaches. "};
  size_t width = size_t(TerminalColumns());
  for (const std::string& f : forms)
    if (f.size() <= width) return f;
  return forms[0];
}

// The terminal's size, sent to the door when it changed (a relayed shell follows it).
struct SizeWatch {
  uint16_t rows = 0, cols = 0;
  void Check(Connection& c) {
    winsize ws{};
    if (ioctl(1, TIOCGWINSZ, &ws) != 0 || !ws.ws_row || !ws.ws_col) return;
    if (ws.ws_row == rows && ws.ws_col == cols) return;
    rows = ws.ws_row;
    cols = ws.ws_col;
    std::string p;
    mon::PutU16(p, rows);
    mon::PutU16(p, cols);
    c.SendRaw(mon::kResize, p);
  }
};

void WriteAll(const std::string& bytes) {
  for (size_t done = 0; done < bytes.size();) {
    ssize_t n = write(1, bytes.data() + done, bytes.size() - done);
    // Gives up quietly on an error; the rest of that shell output is dropped.
    if (n <= 0) return;
    done += size_t(n);
  }
}

}  // namespace

int RunAttach(const std::string& nodeName, mon::Mode mode) {
  if (!isatty(0) || !isatty(1)) {
    std::fprintf(stderr, "velkan: attach and watch need a terminal\n");
    return 1;
  }
  winsize ws{};
  ioctl(1, TIOCGWINSZ, &ws);
  host::MonitorFolder folder;
  std::string error, path;
  if (!FindFolder(folder, &error) || folder.path.empty() ||
      !ResolveNode(folder.path, nodeName, path, &error)) {
    std::fprintf(
        stderr, "velkan: %s\n",
        error.empty() ? "VPC_MONITOR is off: no node publishes its console" : error.c_str());
    return 1;
  }
  Connection c;
  const char* term = std::getenv("TERM");
  if (!c.Connect(path, mode, &error, 3000, ws.ws_row, ws.ws_col, term ? term : "")) {
    if (error == "stale") error = nodeName + ": the door is gone (a stale socket)";
    std::fprintf(stderr, "velkan: %s\n", error.c_str());
    return 1;
  }
  NodePicture picture(c.Screen());
  bool detach = false;
  host::SetTerminalPicture(&picture);
  host::SetTerminalKeySink([&](const host::BiosKey& k) {
    // Right after an Esc the terminal's bytes read as Alt+Ctrl+]: that detaches too.
    if (k.ascii == kDetachKey || (k.scan == kDetachScan && (k.shift & pc::kShiftCtrl))) {
      detach = true;
      return;
    }
    if (c.GrantedMode() == mon::kAttach) c.SendKeys({k});
  });
  if (!host::StartTerminal()) {
    std::fprintf(stderr, "velkan: this terminal cannot be used\n");
    return 1;
  }
  int64_t noticeUntil = host::MonotonicMicros() + kNoticeMicros;
  host::SetTerminalNotice(Greeting(c));
  picture.Changed();
  int64_t lastDraw = 0;
  // The sysop's shell, relayed: this terminal is the shell's, raw, until it ends.
  bool relaying = false;
  termios cooked{};
  SizeWatch size{ws.ws_row, ws.ws_col};
  while (!detach && c.Open()) {
    size.Check(c);
    pollfd fds[2] = {{c.Fd(), POLLIN, 0}, {host::TerminalInputFd(), POLLIN, 0}};
    int wait = host::TerminalKeyPending() ? 30 : 100;
    poll(fds, 2, wait);
    for (const mon::Message& m : c.Poll(0)) {
      if (m.kind == mon::kScreen) picture.Changed();
      if (m.kind == mon::kBell) host::RingTerminalBell();
      if (m.kind == mon::kNotice) {
        host::SetTerminalNotice(Greeting(c));
        noticeUntil = host::MonotonicMicros() + kNoticeMicros;
      }
      if (m.kind == mon::kShellStart && !relaying) {
        host::SetTerminalNotice("");
        host::SuspendTerminal();
        tcgetattr(0, &cooked);
        termios raw = cooked;
        cfmakeraw(&raw);
        tcsetattr(0, TCSANOW, &raw);
        relaying = true;
      }
      if (m.kind == mon::kShellOutput && relaying) WriteAll(m.payload);
      if (m.kind == mon::kShellEnd && relaying) {
        tcsetattr(0, TCSANOW, &cooked);
        host::ResumeTerminal();
        relaying = false;
        picture.Changed();
      }
    }
    if (relaying) {
      if (fds[1].revents & POLLIN) {
        char buf[4096];
        ssize_t n = read(0, buf, sizeof buf);
        std::string typed(buf, size_t(std::max<ssize_t>(n, 0)));
        // Ctrl+] is the tool's, in the shell too: what came before it still goes.
        size_t at = typed.find(char(kDetachKey));
        if (at != std::string::npos) {
          typed.resize(at);
          detach = true;
        }
        if (!typed.empty()) c.SendRaw(mon::kShellInput, typed);
      }
      continue;
    }
    host::PumpTerminal();
    int64_t now = host::MonotonicMicros();
    if (noticeUntil && now >= noticeUntil) {
      host::SetTerminalNotice("");
      noticeUntil = 0;
    }
    if (now - lastDraw >= kRedrawMicros) {
      host::RefreshTerminal(false);
      lastDraw = now;
    }
  }
  if (relaying) {
    tcsetattr(0, TCSANOW, &cooked);
    host::ResumeTerminal();
  }
  host::SetTerminalNotice("");
  bool ended = c.Ended();
  // The door's last screen stays on the terminal when it ended; a detach leaves it clean.
  host::StopTerminal(ended);
  host::SetTerminalKeySink(nullptr);
  host::SetTerminalPicture(nullptr);
  if (detach) {
    std::printf(relaying ? "Detached from node %d; the door and its shell go on.\n"
                         : "Detached from node %d; the door goes on.\n",
                c.Node());
    return 0;
  }
  if (ended) {
    std::printf("node %d ended: ErrorLevel %d (%s)\n", c.Node(), c.ErrorLevel(),
                c.EndReason().c_str());
    return 0;
  }
  std::fprintf(stderr, "velkan: node %d: the connection was lost%s%s\n", c.Node(),
               c.Goodbye().empty() ? "" : ": ", c.Goodbye().c_str());
  return 1;
}

}  // namespace velkan_tool
