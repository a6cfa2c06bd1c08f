#include "tools/velkan/monitor_client.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "host/host_clock.h"

namespace velkan_tool {

using namespace host::monitor;

namespace {

// Monotonic, so that a change of the wall clock neither stretches nor cuts the deadlines computed
// from it.
int64_t NowMs() {
  return host::MonotonicMicros() / 1000;
}

// ECONNREFUSED: a socket left behind by a door that is gone; EAGAIN: a door whose
// queue of connections is full (a stopped one), which a blocking connect would wait on.
int ConnectUnix(const std::string& path, int* err) {
  sockaddr_un a{};
  if (path.size() >= sizeof a.sun_path) {
    *err = ENAMETOOLONG;
    return -1;
  }
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *err = errno;
    return -1;
  }
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    *err = errno;
    close(fd);
    return -1;
  }
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

std::string ConnectError(const std::string& path, int err) {
  if (err == ECONNREFUSED) return "stale";
  if (err == ENOENT) return path + ": no such node";
  if (err == EAGAIN) return path + ": the door does not answer";
  return path + ": " + std::strerror(err);
}

}  // namespace

bool FindFolder(host::MonitorFolder& folder, std::string* error) {
  return host::FindMonitorFolder(std::getenv("VPC_MONITOR"), false, folder, error);
}

std::vector<NodeInfo> ListNodes(const std::string& folder, bool clean, std::string* error,
                                int timeoutMs) {
  std::vector<NodeInfo> nodes;
  DIR* d = opendir(folder.c_str());
  if (!d) {
    if (errno != ENOENT && error) *error = folder + ": " + std::strerror(errno);
    return nodes;
  }
  std::vector<std::string> names;
  while (dirent* e = readdir(d)) names.push_back(e->d_name);
  closedir(d);
  // Every node asked at once: a stopped door costs the list one time-out, not one each.
  struct Asked {
    NodeInfo info;
    Connection c;
  };
  std::vector<std::unique_ptr<Asked>> asked;
  for (const std::string& name : names) {
    auto a = std::make_unique<Asked>();
    NodeInfo& n = a->info;
    if (!host::ParseNodeSocketName(name, n.node, n.pid)) continue;
    n.name = name;
    n.path = folder + "/" + name;
    std::string why;
    if (!a->c.Begin(n.path, kQuery, &why)) {
      if (why == "stale" && clean) unlink(n.path.c_str());
      if (why == "stale" || why.ends_with(": no such node")) continue;  // gone meanwhile
      n.answering = false;
    }
    asked.push_back(std::move(a));
  }
  // The status comes right after the welcome.
  auto waiting = [](const Asked& a) { return a.c.Open() && a.c.Status().empty(); };
  int64_t until = NowMs() + timeoutMs;
  for (;;) {
    std::vector<pollfd> fds;
    std::vector<Asked*> of;
    for (auto& a : asked)
      if (waiting(*a)) {
        fds.push_back(pollfd{a->c.Fd(), POLLIN, 0});
        of.push_back(a.get());
      }
    int64_t left = until - NowMs();
    if (fds.empty() || left <= 0) break;
    if (poll(fds.data(), fds.size(), int(left)) <= 0) continue;
    for (size_t i = 0; i < fds.size(); ++i)
      if (fds[i].revents) of[i]->c.Poll(0);
  }
  for (auto& a : asked) {
    NodeInfo& n = a->info;
    n.status = a->c.Status();
    if (n.status.empty()) {
      n.answering = false;
      n.why = a->c.Goodbye();
      if (a->c.PeerPid() > 0) n.pid = a->c.PeerPid();
    }
    if (int pid = std::atoi(StatusValue(n.status, "pid").c_str()); pid > 0) n.pid = pid;
    nodes.push_back(std::move(n));
  }
  std::sort(nodes.begin(), nodes.end(), [](const NodeInfo& a, const NodeInfo& b) {
    return a.node != b.node ? a.node < b.node : a.pid < b.pid;
  });
  return nodes;
}

std::string SinceColumn(const std::string& since, const std::string& today) {
  if (since.size() > 11 && since.compare(0, 10, today) == 0 && today.size() == 10)
    return since.substr(11);
  return since;
}

bool ResolveNode(const std::string& folder, const std::string& nodeName, std::string& path,
                 std::string* error) {
  int node = 0, pid = 0;
  std::string name = nodeName;
  // One to three digits are short for a socket name: "7" becomes "node7". Anything else must
  // already be a full name to pass the parser.
  bool digits =
      !nodeName.empty() && nodeName.size() < 4 &&
      std::all_of(nodeName.begin(), nodeName.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (digits) name = "node" + nodeName;
  if (!host::ParseNodeSocketName(name, node, pid)) {
    if (error) *error = "\"" + nodeName + "\" is not a node (N, nodeN or nodeN-PID)";
    return false;
  }
  path = folder + "/" + name;
  // A name with a pid is returned even when its socket is missing, since no other socket can be
  // meant; Connect then reports it as no such node.
  if (access(path.c_str(), F_OK) == 0 || pid != 0) return true;
  // Only a second door's socket on that node: it is the one meant.
  std::vector<std::string> others;
  // For "2" with no node2 socket, a single node2-4242 is taken, while two such sockets make the
  // name ambiguous and are both named in the error.
  if (DIR* d = opendir(folder.c_str())) {
    while (dirent* e = readdir(d)) {
      int n = 0, p = 0;
      if (host::ParseNodeSocketName(e->d_name, n, p) && n == node && p != 0)
        others.push_back(e->d_name);
    }
    closedir(d);
  }
  if (others.size() == 1) {
    path = folder + "/" + others[0];
    return true;
  }
  if (error) {
    *error = others.empty() ? "node " + std::to_string(node) + " is not running"
                            : "node " + std::to_string(node) + " has several doors: name one of";
    for (const std::string& o : others) *error += " " + o;
  }
  return false;
}

Connection::~Connection() {
  Close();
}

void Connection::Close() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  early_.clear();
}

// send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a closed peer into an
// error instead of a SIGPIPE that would end the program, and a failure closes the connection, so
// Open() shows it too.
bool Connection::Write(const std::string& bytes) {
  size_t done = 0;
  while (fd_ >= 0 && done < bytes.size()) {
    ssize_t n = send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      Close();
      return false;
    }
    done += size_t(n);
  }
  return fd_ >= 0;
}

bool Connection::SendRaw(uint8_t kind, const std::string& payload) {
  std::string msg;
  AppendMessage(msg, kind, payload);
  return Write(msg);
}

bool Connection::Begin(const std::string& path, Mode mode, std::string* error, uint16_t rows,
                       uint16_t cols, const std::string& term) {
  Close();
  int err = 0;
  fd_ = ConnectUnix(path, &err);
  if (fd_ < 0) {
    if (error) *error = ConnectError(path, err);
    return false;
  }
  ucred cred{};
  socklen_t len = sizeof cred;
  if (getsockopt(fd_, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0) peerPid_ = cred.pid;
  std::string hello;
  hello += char(kVersion);
  hello += char(mode);
  PutU16(hello, rows);
  PutU16(hello, cols);
  hello += term;
  if (!SendRaw(kHello, hello)) {
    if (error) *error = path + ": the door closed the connection";
    return false;
  }
  return true;
}

bool Connection::Connect(const std::string& path, Mode mode, std::string* error, int timeoutMs,
                         uint16_t rows, uint16_t cols, const std::string& term) {
  if (!Begin(path, mode, error, rows, cols, term)) return false;
  int64_t until = NowMs() + timeoutMs;
  while (!welcomed_ && fd_ >= 0) {
    int64_t left = until - NowMs();
    if (left <= 0) break;
    std::vector<Message> got = Poll(int(left));
    early_.insert(early_.end(), got.begin(), got.end());
  }
  if (!welcomed_) {
    if (error)
      *error = !goodbye_.empty() ? goodbye_
               : fd_ < 0         ? path + ": the door closed the connection (not allowed?)"
                                 : path + ": the door did not answer";
    Close();
    return false;
  }
  return true;
}

// Applies one message to the state behind the getters. A payload too short for its fixed fields is
// ignored, so the earlier values stay.
void Connection::Take(const Message& m) {
  switch (m.kind) {
    case kWelcome:
      // The fixed part is seven bytes: byte 0, which is not read here, the mode, the node, and the
      // pid in bytes 3 to 6. The notice is the rest and may be empty.
      if (m.payload.size() >= 7) {
        welcomed_ = true;
        granted_ = Mode(uint8_t(m.payload[1]));
        node_ = uint8_t(m.payload[2]);
        pid_ = int(ReadU32(m.payload, 3));
        notice_ = m.payload.substr(7);
      }
      break;
    case kStatus:
      status_ = DecodeStatus(m.payload);
      break;
    case kScreen: {
      ScreenUpdate u;
      if (DecodeScreen(m.payload, u)) screen_.Apply(u);
      break;
    }
    case kNotice:
      if (!m.payload.empty()) {
        // A notice can change the mode in the middle of a connection, so GrantedMode() has to be
        // asked again after a Poll.
        granted_ = Mode(uint8_t(m.payload[0]));
        notice_ = m.payload.substr(1);
      }
      break;
    case kEnd:
      if (!m.payload.empty()) {
        // The end message does not close the descriptor; Open() stays true until the door closes
        // its side. Going through uint8_t keeps an ErrorLevel such as 200 from turning negative.
        ended_ = true;
        errorLevel_ = uint8_t(m.payload[0]);
        endReason_ = m.payload.substr(1);
      }
      break;
    case kGoodbye:
      goodbye_ = m.payload;
      break;
    default:
      break;
  }
}

std::vector<Message> Connection::Poll(int timeoutMs) {
  std::vector<Message> got;
  got.swap(early_);
  if (fd_ < 0) return got;
  pollfd p{fd_, POLLIN, 0};
  int r = poll(&p, 1, got.empty() ? timeoutMs : 0);
  if (r <= 0) return got;
  char buf[65536];
  for (;;) {
    ssize_t n = recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) {
      in_.append(buf, size_t(n));
      if (size_t(n) < sizeof buf) break;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    Close();  // the door closed it, or it broke
    break;
  }
  Message m;
  for (;;) {
    int t = TakeMessage(in_, m);
    if (t == 0) break;
    if (t < 0) {
      Close();
      break;
    }
    Take(m);
    got.push_back(m);
  }
  return got;
}

// Each key is three bytes, and a frame holds at most 3000, a multiple of three, so no key is split
// between frames: 1500 keys go as 3000 and 1500 bytes. An empty list sends nothing and succeeds.
bool Connection::SendKeys(const std::vector<host::BiosKey>& keys) {
  std::string p;
  for (const host::BiosKey& k : keys) {
    p += char(k.ascii);
    p += char(k.scan);
    p += char(k.shift);
  }
  // A long text goes in frames the door takes whole.
  for (size_t at = 0; at < p.size(); at += 3 * 1000)
    if (!SendRaw(kKeys, p.substr(at, 3 * 1000))) return false;
  return true;
}

namespace {

// A null format marks a key with no sequence for modifiers; KeysOfName then uses plain, with an
// ESC in front for Alt.
struct NamedKey {
  const char* name;
  const char* plain;   // what a terminal sends without modifiers
  const char* format;  // with modifiers: %d is xterm's modifier parameter
};

// Several names may share one sequence, as IC and Insert do. A format must hold exactly one %d,
// since it is given to snprintf with the modifier number alone.
constexpr NamedKey kNamedKeys[] = {
    {"Up", "\x1b[A", "\x1b[1;%dA"},
    {"Down", "\x1b[B", "\x1b[1;%dB"},
    {"Right", "\x1b[C", "\x1b[1;%dC"},
    {"Left", "\x1b[D", "\x1b[1;%dD"},
    {"Home", "\x1b[H", "\x1b[1;%dH"},
    {"End", "\x1b[F", "\x1b[1;%dF"},
    {"IC", "\x1b[2~", "\x1b[2;%d~"},
    {"Insert", "\x1b[2~", "\x1b[2;%d~"},
    {"DC", "\x1b[3~", "\x1b[3;%d~"},
    {"Delete", "\x1b[3~", "\x1b[3;%d~"},
    {"PPage", "\x1b[5~", "\x1b[5;%d~"},
    {"PageUp", "\x1b[5~", "\x1b[5;%d~"},
    {"PgUp", "\x1b[5~", "\x1b[5;%d~"},
    {"NPage", "\x1b[6~", "\x1b[6;%d~"},
    {"PageDown", "\x1b[6~", "\x1b[6;%d~"},
    {"PgDn", "\x1b[6~", "\x1b[6;%d~"},
    {"F1", "\x1bOP", "\x1b[1;%dP"},
    {"F2", "\x1bOQ", "\x1b[1;%dQ"},
    {"F3", "\x1bOR", "\x1b[1;%dR"},
    {"F4", "\x1bOS", "\x1b[1;%dS"},
    {"F5", "\x1b[15~", "\x1b[15;%d~"},
    {"F6", "\x1b[17~", "\x1b[17;%d~"},
    {"F7", "\x1b[18~", "\x1b[18;%d~"},
    {"F8", "\x1b[19~", "\x1b[19;%d~"},
    {"F9", "\x1b[20~", "\x1b[20;%d~"},
    {"F10", "\x1b[21~", "\x1b[21;%d~"},
    {"F11", "\x1b[23~", "\x1b[23;%d~"},
    {"F12", "\x1b[24~", "\x1b[24;%d~"},
    {"Enter", "\r", nullptr},
    {"Escape", "\x1b", nullptr},
    {"Tab", "\t", "\x1b[27;%d;9~"},
    {"BSpace", "\x7f", nullptr},
    {"Space", " ", "\x1b[27;%d;32~"},
};

std::vector<host::BiosKey> Decode(const std::string& bytes) {
  host::KeyDecoder d;
  d.Feed(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  // Ends the input: a lone ESC could otherwise be the start of a longer sequence.
  d.Flush();
  std::vector<host::BiosKey> keys;
  host::BiosKey k;
  while (d.Next(k)) keys.push_back(k);
  return keys;
}

// The length of one UTF-8 character at the front.
size_t Utf8Length(const std::string& s) {
  if (s.empty()) return 0;
  auto c = uint8_t(s[0]);
  // The top bits of the first byte give the length: 110 is two bytes, 1110 three, 11110 four. Any
  // other byte counts as one, and min keeps a cut-off character within the string.
  size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
  return std::min(n, s.size());
}

}  // namespace

// Strips the S-, M- and C- prefixes in whatever order they come, then looks for a named key and
// after that for a single character. keys is extended only on success, so a failed name leaves it
// as it was.
bool KeysOfName(const std::string& name, std::vector<host::BiosKey>& keys, std::string* error) {
  bool shift = false, alt = false, ctrl = false;
  std::string rest = name;
  // A lone character after the prefixes, such as "M--", is the key itself.
  while (rest.size() > 2 && rest[1] == '-' && Utf8Length(rest) == 1) {
    char m = rest[0];
    if (m == 'S')
      shift = true;
    else if (m == 'M')
      alt = true;
    else if (m == 'C')
      ctrl = true;
    else
      break;
    rest = rest.substr(2);
  }
  std::string bytes;
  // xterm's parameter is 1 plus a bit for each modifier: S-Up gives 2 and so "\x1b[1;2A", C-Up
  // gives 5, and 1 means that the plain sequence is used.
  int modifier = 1 + (shift ? 1 : 0) + (alt ? 2 : 0) + (ctrl ? 4 : 0);
  const NamedKey* named = nullptr;
  for (const NamedKey& k : kNamedKeys)
    if (strcasecmp(rest.c_str(), k.name) == 0) named = &k;
  if (named) {
    if (modifier == 1) {
      bytes = named->plain;
    } else if (named->format) {
      char buf[32];
      std::snprintf(buf, sizeof buf, named->format, modifier);
      bytes = buf;
    } else {
      // Enter, Escape, BSpace: Alt is an ESC in front; the others carry no modifier.
      bytes = std::string(alt ? "\x1b" : "") + named->plain;
    }
  } else if (!rest.empty() && Utf8Length(rest) == rest.size()) {
    std::string ch = rest;
    if (rest.size() == 1) {
      char c = rest[0];
      if (shift && c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
      if (ctrl) {
        // C-a becomes 1, C-[ is 0x5B - 0x40 = 0x1B, and C-Space is 0. With Shift as well, the
        // letter is already a capital and the second case gives the same code.
        if (c >= 'a' && c <= 'z')
          c = char(c - 'a' + 1);
        else if (c >= '@' && c <= '_')
          c = char(c - '@');
        else if (c == ' ')
          c = 0;
      }
      // Built with a length, so that the zero byte of C-Space stays in the string.
      ch = std::string(1, c);
    }
    bytes = (alt ? "\x1b" : "") + ch;
  } else {
    if (error) *error = "unknown key \"" + name + "\"";
    return false;
  }
  std::vector<host::BiosKey> got = Decode(bytes);
  if (got.empty()) {
    if (error) *error = "the key \"" + name + "\" gives no key";
    return false;
  }
  keys.insert(keys.end(), got.begin(), got.end());
  return true;
}

std::vector<host::BiosKey> KeysOfText(const std::string& text) {
  std::string bytes;
  // Enter sends a carriage return on a terminal, so a line feed in the text has to become one
  // before decoding.
  for (char c : text) bytes += c == '\n' ? '\r' : c;
  return Decode(bytes);
}

}  // namespace velkan_tool
