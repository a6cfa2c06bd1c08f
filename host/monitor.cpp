#include "host/monitor.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <deque>
#include <vector>

#include "host/cp437.h"
#include "host/host_clock.h"
#include "host/monitor_folder.h"
#include "host/monitor_protocol.h"
#include "host/node_log.h"
#include "host/poller.h"
#include "host/signals.h"
#include "host/terminal.h"
#include "pc/keyboard.h"
#include "pc/machine.h"
#include "pc/node_status.h"
#include "pc/speaker.h"
#include "pc/video.h"

namespace host {

namespace {

using namespace monitor;

// At most about 30 batches a second, as the terminal console draws.
constexpr int64_t kBatchMicros = 33000;
constexpr int64_t kLonelyLookMicros = 250000;
constexpr size_t kMaxClients = 16;
constexpr size_t kMaxUngreeted = 32;
constexpr int64_t kRefusalLogMicros = 60000000;
// A client that lets this much pile up has stopped reading.
constexpr size_t kMaxPending = 1 << 20;
constexpr int64_t kHelloMicros = 5000000;
constexpr int64_t kFinalFlushMicros = 300000;
// Keys waiting for the keyboard: a long text typed at once, within bounds.
constexpr size_t kMaxPendingKeys = 4096;
// What a sysop who comes back to a running shell is shown of it.
constexpr size_t kShellTailBytes = 64 * 1024;

struct Client {
  uint64_t id = 0;  // never reused, unlike a descriptor's number
  int fd = -1;
  uid_t uid = 0;
  std::string user;
  bool greeted = false;
  uint8_t mode = kWatch;
  int64_t since = 0;
  std::string in, out;
  bool closing = false;  // close once out is sent
  bool dead = false;
  // What it was sent.
  bool screenKnown = false;
  ScreenUpdate shown;
  std::string cells;
  uint32_t statusChanges = 0;
  bool statusSent = false;
  uint16_t termRows = 0, termCols = 0;  // its terminal, for a relayed shell
  std::string term;                     // its TERM, for a relayed shell
  bool keysOnly = false;                // attached without a terminal: `velkan key`
};

struct BiosKeyBytes {
  uint8_t ascii, scan, shift;
};

struct Monitor {
  bool on = false;
  MonitorFolder folder;
  std::string path;
  int listenFd = -1;
  int node = 0;
  std::vector<Client> clients;
  uint64_t nextId = 1;
  uint64_t keyHolder = 0;     // the client with the keys, 0 for none
  bool terminalHere = false;  // the door has a terminal of its own
  int64_t lastBatch = -1000000000;
  uint64_t waitsAtBatch = 0;  // the machine's idle waits when the last batch ran
  int64_t lastAccept = -1000000000;
  uint32_t videoChanges = 0;
  bool videoKnown = false;
  // The screen as the last batch read it.
  ScreenUpdate now;
  std::string cells;
  std::function<std::string(int)> describeLine;
  std::deque<BiosKeyBytes> keys;
  int quietIdles = 0;      // idle calls in a row that found the keyboard empty
  uint32_t headMoves = 0;  // the program's flushes of the keyboard, as last seen
  uint32_t bells = 0, bellsSent = 0;
  bool waiting = false;  // for the caller, before the program starts
  bool renamed = false;  // named after the BBS's node once
  // The relayed shell: the pty's master, the client it goes to (0: none now), and the
  // end of what it wrote, for a sysop who comes back to it.
  int relayMaster = -1;
  uint64_t relayClient = 0;
  std::string relayTail;
  // Refusals are logged now and then, not one line each.
  int64_t refusalLoggedAt = -1000000000;
  int refusalsUnlogged = 0;
  std::vector<uid_t> keySenders;  // users of `velkan key` logged once
};
Monitor mon;

int64_t NowMicros() {
  return TheRealClock().MonotonicMicros();
}

std::string Utf8Of(const pc::NodeText& t) {
  std::string s;
  for (int i = 0; i < t.length; ++i) WriteUtf8Glyph(Cp437ToUnicode(t.text[i]), s);
  return s;
}

const char* ActivityName(pc::NodeActivity a) {
  switch (a) {
    case pc::NodeActivity::kStarting:
      return "starting";
    case pc::NodeActivity::kOutput:
      return "output";
    case pc::NodeActivity::kKeyWait:
      return "key wait";
    case pc::NodeActivity::kMorePrompt:
      return "More prompt";
    case pc::NodeActivity::kChat:
      return "chat";
    case pc::NodeActivity::kTypeFile:
      return "Alt+T";
    case pc::NodeActivity::kShell:
      return "shell";
    case pc::NodeActivity::kEnding:
      return "ending";
  }
  return "";
}

std::string LocalTimeText(int64_t localMicros) {
  if (localMicros <= 0) return "";
  time_t secs = time_t(localMicros / 1000000);
  tm t{};
  gmtime_r(&secs, &t);  // the micros are local time already
  char buf[32];
  strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &t);
  return buf;
}

std::string StatusPayload() {
  const pc::NodeStatus& s = pc::nodeStatus;
  StatusFields f;
  f.emplace_back("node", std::to_string(mon.node));
  f.emplace_back("pid", std::to_string(getpid()));
  f.emplace_back("socket", mon.path.substr(mon.path.rfind('/') + 1));
  f.emplace_back("caller", Utf8Of(s.callerName));
  f.emplace_back("location", Utf8Of(s.callerLocation));
  std::string line = "local";
  if (s.comPort != 0)
    line = mon.describeLine ? mon.describeLine(s.comPort) : "COM" + std::to_string(s.comPort);
  f.emplace_back("line", line);
  f.emplace_back("speed", s.connectSpeed ? std::to_string(s.connectSpeed) : "");
  f.emplace_back("minutes", s.timeLimited ? std::to_string(s.minutesLeft) : "");
  f.emplace_back("level", std::to_string(s.securityLevel));
  f.emplace_back("activity", mon.waiting ? "waiting" : ActivityName(s.activity));
  f.emplace_back("since", LocalTimeText(s.activitySince));
  f.emplace_back("door", program_invocation_short_name);
  f.emplace_back("bbsnode", s.bbsNode ? std::to_string(s.bbsNode) : "");
  return EncodeStatus(f);
}

// The screen as it is now, read once per batch.
void ReadScreen() {
  ScreenUpdate& u = mon.now;
  u.mode = pc::VideoMode();
  u.rows = uint8_t(std::clamp(pc::VideoRows(), 1, 255));
  u.cols = uint8_t(std::clamp(pc::VideoCols(), 1, 255));
  pc::VideoCursor c = pc::GetVideoCursor();
  u.cursorRow = c.row;
  u.cursorCol = c.col;
  u.cursorStart = c.startLine;
  u.cursorEnd = c.endLine;
  u.cursorHidden = c.hidden;
  mon.cells.resize(size_t(u.rows) * u.cols * 2);
  size_t at = 0;
  for (int r = 0; r < u.rows; ++r)
    for (int col = 0; col < u.cols; ++col) {
      mon.cells[at++] = char(pc::VideoChar(r, col));
      mon.cells[at++] = char(pc::VideoAttr(r, col));
    }
}

// Reads the screen again when it changed since the last reading; whether it did.
bool TakeScreen() {
  uint32_t changes = pc::VideoChangeCount();
  if (mon.videoKnown && changes == mon.videoChanges) return false;
  ReadScreen();
  mon.videoChanges = changes;
  mon.videoKnown = true;
  return true;
}

void Queue(Client& c, uint8_t kind, const std::string& payload) {
  if (c.dead) return;
  AppendMessage(c.out, kind, payload);
}

// The rows that differ from what the client was sent, as runs; the whole screen when
// it has none yet or the size or mode changed.
void QueueScreen(Client& c) {
  const ScreenUpdate& now = mon.now;
  bool whole = !c.screenKnown || c.shown.rows != now.rows || c.shown.cols != now.cols ||
               c.shown.mode != now.mode;
  size_t rowBytes = size_t(now.cols) * 2;
  bool cursorMoved = whole || c.shown.cursorRow != now.cursorRow ||
                     c.shown.cursorCol != now.cursorCol || c.shown.cursorStart != now.cursorStart ||
                     c.shown.cursorEnd != now.cursorEnd || c.shown.cursorHidden != now.cursorHidden;
  bool sentAny = false;
  int r = 0;
  while (r < now.rows) {
    auto same = [&](int row) {
      return !whole && c.cells.compare(size_t(row) * rowBytes, rowBytes, mon.cells,
                                       size_t(row) * rowBytes, rowBytes) == 0;
    };
    if (same(r)) {
      ++r;
      continue;
    }
    int first = r;
    while (r < now.rows && !same(r)) ++r;
    ScreenUpdate u = now;
    u.firstRow = uint8_t(first);
    u.rowCount = uint8_t(r - first);
    u.cells = mon.cells.substr(size_t(first) * rowBytes, size_t(r - first) * rowBytes);
    Queue(c, kScreen, EncodeScreen(u));
    sentAny = true;
  }
  if (cursorMoved && !sentAny) {
    ScreenUpdate u = now;
    u.firstRow = 0;
    u.rowCount = 0;
    u.cells.clear();
    Queue(c, kScreen, EncodeScreen(u));
  }
  c.shown = now;
  c.cells = mon.cells;
  c.screenKnown = true;
}

void QueueStatus(Client& c) {
  if (c.statusSent && c.statusChanges == pc::nodeStatus.changes) return;
  Queue(c, kStatus, StatusPayload());
  c.statusChanges = pc::nodeStatus.changes;
  c.statusSent = true;
}

// The sysop's shell needs a terminal: the door's own, or that of the client with the keys.
// A client that said no terminal size (`velkan key`) has no terminal for it.
Client* ShellHolder() {
  for (Client& c : mon.clients)
    if (!c.dead && c.id == mon.keyHolder && c.mode == kAttach && c.termRows && c.termCols)
      return &c;
  return nullptr;
}

Client* ClientById(uint64_t id) {
  for (Client& c : mon.clients)
    if (!c.dead && id && c.id == id) return &c;
  return nullptr;
}

// Only a client with a terminal is a sysop looking; `velkan key` is logged once a user.
bool Logged(const Client& c) {
  return c.greeted && c.mode != kQuery && !c.keysOnly;
}

void UpdateShellReach() {
  pc::nodeStatus.shellReachable = mon.terminalHere || ShellHolder();
}

void Drop(Client& c, const std::string& why) {
  if (c.dead) return;
  c.dead = true;
  if (Logged(c)) LogEvent("monitor: " + c.user + " left" + (why.empty() ? "" : " (" + why + ")"));
  if (mon.keyHolder == c.id) mon.keyHolder = 0;
  // The shell goes on without a sysop; the next one to attach gets it back.
  if (mon.relayClient == c.id) mon.relayClient = 0;
  UpdateShellReach();
  ThePoller().Remove(c.fd);
  close(c.fd);
  c.fd = -1;
}

void Say(Client& c, const std::string& why) {
  Queue(c, kGoodbye, why);
  c.closing = true;
}

void Send(Client& c) {
  while (!c.dead && !c.out.empty()) {
    ssize_t n = send(c.fd, c.out.data(), c.out.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      c.out.erase(0, size_t(n));
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    if (n < 0 && errno == EINTR) continue;
    Drop(c, "gone");
    return;
  }
  if (c.dead) return;
  if (c.out.size() > kMaxPending) {
    Drop(c, "not reading");
    return;
  }
  if (c.out.empty() && c.closing) {
    Drop(c, "");
    return;
  }
  ThePoller().SetWantWrite(c.fd, !c.out.empty());
}

std::string UserName(uid_t uid) {
  passwd pw{}, *found = nullptr;
  char buf[1024];
  if (getpwuid_r(uid, &pw, buf, sizeof buf, &found) == 0 && found) return found->pw_name;
  return "uid " + std::to_string(uid);
}

// A TERM value as a client gave it, if it is one a terminal could have.
std::string CleanTerm(const std::string& t) {
  if (t.size() > 64) return "";
  for (char ch : t)
    if (!std::isalnum(uint8_t(ch)) && ch != '-' && ch != '_' && ch != '.' && ch != '+') return "";
  return t;
}

void SetRelaySize(uint16_t rows, uint16_t cols) {
  if (mon.relayMaster < 0 || !rows || !cols) return;
  winsize ws{rows, cols, 0, 0};
  ioctl(mon.relayMaster, TIOCSWINSZ, &ws);
}

// The shell's client now: its terminal gets what the shell last wrote, and the pty its
// size; a size changed once and back makes full-screen programs draw themselves anew.
void GiveShellTo(Client& c) {
  mon.relayClient = c.id;
  Queue(c, kShellStart, "");
  if (!mon.relayTail.empty()) Queue(c, kShellOutput, "\x1b[H\x1b[2J" + mon.relayTail);
  winsize was{};
  ioctl(mon.relayMaster, TIOCGWINSZ, &was);
  if (was.ws_row == c.termRows && was.ws_col == c.termCols && c.termCols > 1)
    SetRelaySize(c.termRows, uint16_t(c.termCols - 1));
  SetRelaySize(c.termRows, c.termCols);
}

void Greet(Client& c, const Message& m) {
  if (m.payload.size() < 2 || uint8_t(m.payload[0]) != kVersion) {
    Say(c, "this door speaks monitor protocol version " + std::to_string(kVersion));
    return;
  }
  uint8_t asked = uint8_t(m.payload[1]);
  c.termRows = ReadU16(m.payload, 2);
  c.termCols = ReadU16(m.payload, 4);
  if (m.payload.size() > 6) c.term = CleanTerm(m.payload.substr(6));
  if (asked > kForce) {
    Drop(c, "garbage");
    return;
  }
  size_t greeted = 0;
  for (const Client& o : mon.clients) greeted += !o.dead && o.greeted;
  if (greeted >= kMaxClients) {
    Say(c, "too many clients on this node");
    return;
  }
  c.greeted = true;
  c.keysOnly = (asked == kAttach || asked == kForce) && !(c.termRows && c.termCols);
  std::string notice;
  c.mode = asked;
  if (asked == kAttach || asked == kForce) {
    Client* holder = ClientById(mon.keyHolder);
    if (!holder || asked == kForce) {
      if (holder) {
        // A shell relayed to the old holder comes to the new one.
        if (mon.relayClient == holder->id) {
          Queue(*holder, kShellEnd, "");
          mon.relayClient = 0;
        }
        holder->mode = kWatch;
        std::string t(1, char(kWatch));
        Queue(*holder, kNotice, t + "read-only: " + c.user + " took the keys over");
        LogEvent("monitor: " + c.user + " took the keys from " + holder->user);
      }
      mon.keyHolder = c.id;
      c.mode = kAttach;
    } else {
      c.mode = kWatch;
      notice = "read-only: " + holder->user + " has the keys (attach -f takes them over)";
    }
  }
  std::string w;
  w += char(kVersion);
  w += char(c.mode);
  w += char(mon.node);
  PutU32(w, uint32_t(getpid()));
  w += notice;
  Queue(c, kWelcome, w);
  UpdateShellReach();
  if (Logged(c)) {
    LogEvent("monitor: " + c.user + (c.mode == kAttach ? " attached" : " watching"));
  } else if (c.keysOnly && std::find(mon.keySenders.begin(), mon.keySenders.end(), c.uid) ==
                               mon.keySenders.end()) {
    mon.keySenders.push_back(c.uid);
    LogEvent("monitor: " + c.user + " sends keys");
  }
  QueueStatus(c);
  // Whatever the others were sent, this one gets the screen as it is now.
  if (TakeScreen())
    for (Client& o : mon.clients)
      if (!o.dead && o.greeted && o.mode != kQuery && &o != &c) QueueScreen(o);
  QueueScreen(c);
  if (c.mode == kQuery) c.closing = true;
  // A shell left running by a sysop who detached goes to the one who takes the keys now.
  if (mon.relayMaster >= 0 && &c == ShellHolder()) GiveShellTo(c);
}

void TakeKeys(Client& c, const std::string& p) {
  if (p.size() % 3 != 0) {
    Drop(c, "garbage");
    return;
  }
  // Only the client with the keys types; a watcher's keys do nothing.
  if (c.id != mon.keyHolder || c.mode != kAttach) return;
  for (size_t i = 0; i < p.size() && mon.keys.size() < kMaxPendingKeys; i += 3)
    mon.keys.push_back(BiosKeyBytes{uint8_t(p[i]), uint8_t(p[i + 1]), uint8_t(p[i + 2])});
}

// A key wait throws away what was typed ahead of the key it takes, as a PC's keyboard
// has it; so keys go in one at a time, as a sysop types them: each when the program
// has idled with the keyboard empty a few times in a row (the key wait idles twice a
// pass, and the pass that took the last key throws the rest away after its idles).
// Counted at every idle call, not only where the machine sleeps: a caller's flood
// keeps the machine awake, and the sysop's keys must still come first.
constexpr int kQuietIdlesBeforeKey = 4;

bool KeyboardWantsKey() {
  return !mon.keys.empty() && pc::KeysQueued() == 0;
}

void TypeNextKey() {
  // The program threw away what was typed ahead: what the sysop typed ahead goes too.
  pc::SyncKeyboard();
  if (pc::KeyboardHeadMoves() != mon.headMoves) {
    mon.headMoves = pc::KeyboardHeadMoves();
    mon.keys.clear();
  }
  if (!KeyboardWantsKey()) {
    mon.quietIdles = 0;
    return;
  }
  if (++mon.quietIdles < kQuietIdlesBeforeKey) return;
  mon.quietIdles = 0;
  BiosKeyBytes k = mon.keys.front();
  mon.keys.pop_front();
  pc::PushKey(k.ascii, k.scan, k.shift);
  pc::NoteActivity();
}

void Read(Client& c) {
  char buf[4096];
  bool ended = false;
  for (;;) {
    ssize_t n = recv(c.fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) {
      c.in.append(buf, size_t(n));
      if (c.in.size() > kMaxPayload + kHeaderSize + sizeof buf) break;
      continue;
    }
    if (n == 0) {
      ended = true;  // what came before the end is still served
      break;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) ended = true;
    break;
  }
  Message m;
  while (!c.dead) {
    int got = TakeMessage(c.in, m);
    if (got == 0) break;
    if (got < 0) {
      Drop(c, "garbage");
      return;
    }
    if (!c.greeted) {
      if (m.kind != kHello) {
        Drop(c, "garbage");
        return;
      }
      Greet(c, m);
      continue;
    }
    switch (m.kind) {
      case kKeys:
        TakeKeys(c, m.payload);
        break;
      case kResize:
        c.termRows = ReadU16(m.payload, 0);
        c.termCols = ReadU16(m.payload, 2);
        if (c.id == mon.relayClient) SetRelaySize(c.termRows, c.termCols);
        break;
      case kShellInput:
        if (c.id == mon.relayClient && mon.relayMaster >= 0) {
          // The pty takes a sysop's typing; what it cannot take now is dropped.
          ssize_t n = write(mon.relayMaster, m.payload.data(), m.payload.size());
          (void)n;
        }
        break;
      default:
        Drop(c, "garbage");
        return;
    }
  }
  // A frame that cannot be taken whole yet has a bounded size.
  if (!c.dead && c.in.size() > kMaxPayload + kHeaderSize) Drop(c, "garbage");
  if (ended) Drop(c, "");
}

// The first refusal is logged at once; more within a minute are counted and told in one
// line, so a flood of connections cannot fill the node log.
void NoteRefusal(const std::string& text) {
  int64_t now = NowMicros();
  if (now - mon.refusalLoggedAt >= kRefusalLogMicros) {
    std::string more = mon.refusalsUnlogged ? " (and " + std::to_string(mon.refusalsUnlogged) +
                                                  " more refused before)"
                                            : "";
    LogEvent("monitor: " + text + more);
    mon.refusalLoggedAt = now;
    mon.refusalsUnlogged = 0;
  } else {
    ++mon.refusalsUnlogged;
  }
}

void Accept() {
  for (;;) {
    int fd = accept4(mon.listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;
    uid_t uid = 0;
    if (!MonitorPeerAllowed(mon.folder, fd, &uid)) {
      NoteRefusal(UserName(uid) + " refused (not allowed)");
      close(fd);
      continue;
    }
    // Those that have not said hello yet are bounded apart: they cannot keep a sysop out.
    size_t waiting = 0;
    for (const Client& c : mon.clients) waiting += !c.dead && !c.greeted;
    if (waiting >= kMaxUngreeted) {
      NoteRefusal(UserName(uid) + " refused (too many connections without a hello)");
      close(fd);
      continue;
    }
    Client c;
    c.id = mon.nextId++;
    c.fd = fd;
    c.uid = uid;
    c.user = UserName(uid);
    c.since = NowMicros();
    ThePoller().Add(fd);
    mon.clients.push_back(std::move(c));
  }
}

void Sweep() {
  mon.clients.erase(std::remove_if(mon.clients.begin(), mon.clients.end(),
                                   [](const Client& c) { return c.dead; }),
                    mon.clients.end());
}

// The end of what the shell wrote, from a line's start, for a sysop who comes back.
void KeepShellTail(const char* bytes, size_t n) {
  mon.relayTail.append(bytes, n);
  if (mon.relayTail.size() <= kShellTailBytes) return;
  size_t cut = mon.relayTail.size() - kShellTailBytes / 2;
  size_t line = mon.relayTail.find('\n', cut);
  mon.relayTail.erase(0, line == std::string::npos ? cut : line + 1);
}

// What the relayed shell wrote goes to its client as it comes.
void RelayShellOutput() {
  if (mon.relayMaster < 0) return;
  Client* to = ClientById(mon.relayClient);
  char buf[16384];
  for (;;) {
    ssize_t n = read(mon.relayMaster, buf, sizeof buf);
    if (n <= 0) break;
    if (to) Queue(*to, kShellOutput, std::string(buf, size_t(n)));
    KeepShellTail(buf, size_t(n));
  }
  if (to) Send(*to);
}

sockaddr_un UnixAddress(const std::string& path) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  return a;
}

// A socket that answers belongs to a live door (a stopped one too: the kernel takes the
// connection, or says its queue is full); one that refuses was left behind.
bool SomeoneListens(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return true;
  sockaddr_un a = UnixAddress(path);
  bool live = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 || errno == EAGAIN;
  close(fd);
  return live;
}

// Doors starting together take turns at naming their sockets.
int LockFolder(const std::string& path = mon.folder.path) {
  int lock = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (lock >= 0) flock(lock, LOCK_EX);
  return lock;
}

// A board of more than ten nodes starts its doors with a node switch that cannot name
// the node (one digit): once the drop file tells the BBS's node, the socket takes its
// name, as a door of that node would have.
void TakeTheBbsNode() {
  int bbs = pc::nodeStatus.bbsNode;
  if (mon.renamed || bbs == 0 || bbs == mon.node || (bbs <= 9 && mon.node != 0)) return;
  mon.renamed = true;
  int lock = LockFolder();
  std::string to = mon.folder.path + "/" + NodeSocketName(bbs);
  bool moved = link(mon.path.c_str(), to.c_str()) == 0;
  if (!moved && errno == EEXIST && !SomeoneListens(to)) {
    unlink(to.c_str());
    moved = link(mon.path.c_str(), to.c_str()) == 0;
  }
  if (!moved) {
    to = mon.folder.path + "/" + NodeSocketName(bbs, getpid());
    moved = link(mon.path.c_str(), to.c_str()) == 0;
  }
  if (lock >= 0) close(lock);
  if (!moved) return;
  unlink(mon.path.c_str());
  LogEvent("monitor: the BBS's node " + std::to_string(bbs) + ": publishing " + to);
  mon.path = to;
  mon.node = bbs;
  SetSocketToRemove(to);
}

// One batch: new clients, their messages, then what changed to each.
void Serve(bool force) {
  int64_t now = NowMicros();
  bool listenerReady = ThePoller().TakeReady(mon.listenFd);
  bool ours = listenerReady;
  if (mon.relayMaster >= 0 && ThePoller().TakeReady(mon.relayMaster)) {
    RelayShellOutput();
    ours = true;
  }
  for (Client& c : mon.clients) ours = ThePoller().TakeReady(c.fd) || ours;
  // No client: the socket is looked at only when the idle wait saw it ready, or now and
  // then for a door that is busy without a pause.
  int64_t pace = mon.clients.empty() ? kLonelyLookMicros : kBatchMicros;
  if (!force && !ours && now - mon.lastBatch < pace) return;
  mon.lastBatch = now;
  // A wait since the last batch has said whether a client is at the listener; only a
  // door busy without waiting is looked at by trying.
  bool waited = ThePoller().Waits() != mon.waitsAtBatch;
  mon.waitsAtBatch = ThePoller().Waits();
  TakeTheBbsNode();
  RelayShellOutput();
  if (listenerReady || !waited) Accept();
  for (Client& c : mon.clients) {
    if (!c.dead) Read(c);
    if (!c.dead && !c.greeted && now - c.since > kHelloMicros) Drop(c, "no greeting");
  }
  Sweep();
  if (mon.clients.empty()) {
    mon.bellsSent = mon.bells;
    return;
  }
  bool screenChanged = TakeScreen();
  for (Client& c : mon.clients) {
    if (c.dead || !c.greeted || c.mode == kQuery) {
      if (!c.dead) Send(c);
      continue;
    }
    QueueStatus(c);
    if (screenChanged) QueueScreen(c);
    if (mon.bells != mon.bellsSent) Queue(c, kBell, "");
    Send(c);
  }
  mon.bellsSent = mon.bells;
  Sweep();
}

void OnBell() {
  ++mon.bells;
  RingTerminalBell();
}

class MonitorPump : public pc::HostPump, public WaitListener {
 public:
  void Pump() override { Serve(false); }
  // The waits are where the program looks for its next key.
  int64_t MicrosToNextEvent() override { return KeyboardWantsKey() ? 0 : -1; }
  void BeforeWait() override { Serve(false); }
  void Idling() override { TypeNextKey(); }
};
MonitorPump pump;

bool Refuse(std::string* warning, const std::string& text) {
  if (warning) *warning = text;
  return false;
}

// Binds at the path; EADDRINUSE is left to the caller in *busy.
int BindAt(const std::string& path, mode_t mode, bool* busy, std::string* warning) {
  *busy = false;
  sockaddr_un a = UnixAddress(path);
  if (path.size() >= sizeof a.sun_path) {
    Refuse(warning, "monitor socket " + path + ": the path is too long");
    return -1;
  }
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  mode_t old = umask(0177);
  int bound = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  umask(old);
  if (bound != 0 && errno == EADDRINUSE) {
    *busy = true;
    close(fd);
    return -1;
  }
  if (bound != 0 || chmod(path.c_str(), mode) != 0 || listen(fd, 16) != 0) {
    Refuse(warning, "monitor socket " + path + ": " + std::strerror(errno));
    if (bound == 0) unlink(path.c_str());
    close(fd);
    return -1;
  }
  return fd;
}

// The node's name when it is free or left by a door that is gone, else the name with
// this door's PID. Doors starting together take turns on the folder's lock, so one
// never takes another's socket, bound but not listening yet, for a stale one.
int Listen(const MonitorFolder& folder, int node, std::string& path, std::string* warning) {
  mode_t mode = folder.groupShared ? 0660 : 0600;
  int lock = LockFolder(folder.path);
  path = folder.path + "/" + NodeSocketName(node);
  bool busy = false;
  int fd = BindAt(path, mode, &busy, warning);
  if (busy && !SomeoneListens(path)) {
    unlink(path.c_str());
    fd = BindAt(path, mode, &busy, warning);
  }
  if (busy) {
    std::string other = path;
    path = folder.path + "/" + NodeSocketName(node, getpid());
    fd = BindAt(path, mode, &busy, warning);
    if (fd >= 0)
      LogEvent("monitor: " + other + " belongs to another door on this node; publishing " + path);
    else if (busy)
      Refuse(warning, "monitor socket " + path + ": " + std::strerror(EADDRINUSE));
  }
  if (lock >= 0) close(lock);
  return fd;
}

}  // namespace

bool StartMonitor(const char* setting, int node, std::string* warning) {
  MonitorFolder folder;
  if (!FindMonitorFolder(setting, true, folder, warning)) return false;
  if (folder.path.empty()) return true;  // off
  std::string path;
  int fd = Listen(folder, node, path, warning);
  if (fd < 0) return false;
  // Built whole, then moved: GCC 12 at -O2 takes the members of a temporary Monitor{}
  // assigned in place for uninitialised.
  Monitor fresh;
  fresh.terminalHere = mon.terminalHere;
  fresh.on = true;
  fresh.folder = folder;
  fresh.path = path;
  fresh.listenFd = fd;
  fresh.node = node;
  mon = std::move(fresh);
  ThePoller().Add(fd);
  SetSocketToRemove(path);
  pc::SetBellHandler(OnBell);
  pc::AddPump(&pump);
  ThePoller().AddListener(&pump);
  return true;
}

void SetMonitorLineDescriber(std::function<std::string(int)> describe) {
  mon.describeLine = std::move(describe);
}

void SetMonitorTerminal(bool here) {
  mon.terminalHere = here;
  UpdateShellReach();
  // The terminal, started after the monitor, took the bell: it rings both again.
  if (mon.on) pc::SetBellHandler(OnBell);
}

int StartShellRelay(std::string* term) {
  if (!mon.on) return -1;
  Client* holder = ShellHolder();
  if (!holder) return -1;
  int master = -1, slave = -1;
  winsize ws{holder->termRows ? holder->termRows : uint16_t(25),
             holder->termCols ? holder->termCols : uint16_t(80), 0, 0};
  if (openpty(&master, &slave, nullptr, nullptr, &ws) != 0) return -1;
  fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
  fcntl(master, F_SETFD, FD_CLOEXEC);
  fcntl(slave, F_SETFD, FD_CLOEXEC);
  mon.relayMaster = master;
  mon.relayClient = holder->id;
  mon.relayTail.clear();
  if (term) *term = holder->term;
  ThePoller().Add(master);
  Queue(*holder, kShellStart, "");
  Send(*holder);
  LogEvent("monitor: the sysop's shell is relayed to " + holder->user);
  return slave;
}

void EndShellRelay() {
  if (mon.relayMaster < 0) return;
  RelayShellOutput();
  if (Client* c = ClientById(mon.relayClient)) {
    Queue(*c, kShellEnd, "");
    Send(*c);
  }
  ThePoller().Remove(mon.relayMaster);
  close(mon.relayMaster);
  mon.relayMaster = -1;
  mon.relayClient = 0;
  mon.relayTail.clear();
}

void FlushMonitor() {
  if (mon.on) Serve(false);
}

void SetMonitorWaiting(bool waiting) {
  if (mon.waiting == waiting) return;
  mon.waiting = waiting;
  pc::NodeStatusChanged();
}

void AddMonitorDescriptors(std::vector<pollfd>& fds) {
  if (!mon.on) return;
  fds.push_back(pollfd{mon.listenFd, POLLIN, 0});
  for (const Client& c : mon.clients)
    if (!c.dead) fds.push_back(pollfd{c.fd, short(POLLIN | (c.out.empty() ? 0 : POLLOUT)), 0});
}

void ServeMonitorWhileWaiting() {
  if (mon.on) Serve(true);
}

int MonitorClientCount() {
  int n = 0;
  for (const Client& c : mon.clients) n += !c.dead && c.greeted && c.mode != kQuery;
  return n;
}

std::string MonitorSocketPath() {
  return mon.on ? mon.path : "";
}

void StopMonitor(int errorLevel, const std::string& reason) {
  if (!mon.on) return;
  Serve(true);
  std::string end;
  end += char(uint8_t(errorLevel));
  end += reason;
  for (Client& c : mon.clients) {
    if (c.dead) continue;
    if (c.greeted && c.mode != kQuery) {
      QueueStatus(c);
      Queue(c, kEnd, end);
    }
    c.closing = true;
    Send(c);
  }
  // A moment for the last words; a client that does not take them is not waited for.
  int64_t until = NowMicros() + kFinalFlushMicros;
  for (;;) {
    Sweep();
    std::vector<pollfd> fds;
    for (Client& c : mon.clients)
      if (!c.dead && !c.out.empty()) fds.push_back(pollfd{c.fd, POLLOUT, 0});
    int64_t left = until - NowMicros();
    if (fds.empty() || left <= 0) break;
    poll(fds.data(), fds.size(), int(left / 1000) + 1);
    for (Client& c : mon.clients)
      if (!c.dead) Send(c);
  }
  for (Client& c : mon.clients)
    if (!c.dead) Drop(c, "");
  mon.clients.clear();
  ThePoller().Remove(mon.listenFd);
  close(mon.listenFd);
  unlink(mon.path.c_str());
  SetSocketToRemove("");
  pc::RemovePump(&pump);
  ThePoller().RemoveListener(&pump);
  pc::SetBellHandler(nullptr);
  if (mon.refusalsUnlogged)
    LogEvent("monitor: " + std::to_string(mon.refusalsUnlogged) + " more connections refused");
  mon.on = false;
  mon.listenFd = -1;
}

}  // namespace host
