/*
 * Plays the remote caller of a door: it connects over TCP or a pty, sends keys, and keeps an
 * emulated screen of what comes back. RunCaller turns the command line into a list of steps,
 * connects, and then runs them in order against one shared deadline. Incoming bytes go from Poll
 * through Take, which strips telnet and feeds the screen, to FlushReplies, which sends any answers
 * back through SendRaw. Nothing runs in the background, so data is received only while a wait, a
 * send or a direct Poll is under way. The methods share fd_, which is -1 without a connection, and
 * peerClosed_, which is set once the far end is gone.
 */
#include "host/caller.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace host {

namespace {

// The steady clock keeps deadlines right when the host's wall clock is changed.
int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A blocked peer must not hang the caller for ever.
constexpr int kSendTimeoutMs = 5000;

}  // namespace

// Decodes left to right; for example, y\x0d\e becomes the three bytes 'y', 0x0D and 0x1B. On
// failure it returns false with the reason in error, and bytes keeps what was decoded up to that
// point.
bool ParseKeys(const std::string& text, std::string* bytes, std::string* error) {
  bytes->clear();
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      bytes->push_back(text[i]);
      continue;
    }
    // Steps from the backslash to the letter after it; there is none when the text ends here.
    if (++i == text.size()) {
      *error = "a key text ends in a lone backslash";
      return false;
    }
    switch (text[i]) {
      case 'r':
        bytes->push_back('\r');
        break;
      case 'n':
        bytes->push_back('\n');
        break;
      case 't':
        bytes->push_back('\t');
        break;
      case 'e':
        bytes->push_back('\x1b');
        break;
      case '\\':
        bytes->push_back('\\');
        break;
      case 'x': {
        // The length is tested before each index, and -1 stands for a missing digit as well as a
        // wrong one.
        int hi = i + 1 < text.size() ? HexDigit(text[i + 1]) : -1;
        int lo = i + 2 < text.size() ? HexDigit(text[i + 2]) : -1;
        if (hi < 0 || lo < 0) {
          *error = "\\x needs two hexadecimal digits";
          return false;
        }
        // Exactly two digits are taken: \x414 gives 4 * 16 + 1 = 65, an 'A', and then a plain '4'.
        bytes->push_back(char(hi * 16 + lo));
        i += 2;
        break;
      }
      default:
        *error = std::string("unknown escape \\") + text[i];
        return false;
    }
  }
  return true;
}

Caller::Caller() = default;

Caller::~Caller() {
  Hangup();
}

// Tries each resolved address in turn and keeps the first that answers. Call it with no connection
// open, because fd_ still being -1 after the loop is what marks failure.
bool Caller::Connect(const std::string& hostPort, bool telnet, std::string* error) {
  std::string host, port;
  if (!hostPort.empty() && hostPort[0] == '[') {
    // Brackets let the host contain colons. In "[host]:23" the match is at 5, so the host is the 4
    // characters from 1 and the port starts at 7. Without "]:" both stay empty and the text is
    // refused below.
    size_t close = hostPort.find("]:");
    if (close != std::string::npos) {
      host = hostPort.substr(1, close - 1);
      port = hostPort.substr(close + 2);
    }
  } else if (size_t colon = hostPort.rfind(':'); colon != std::string::npos) {
    host = hostPort.substr(0, colon);
    port = hostPort.substr(colon + 1);
  }
  if (host.empty() || port.empty()) {
    *error = "expected HOST:PORT, got '" + hostPort + "'";
    return false;
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0) {
    *error = "cannot resolve " + hostPort + ": " + gai_strerror(rc);
    return false;
  }
  std::string why = "no address";
  for (addrinfo* a = res; a; a = a->ai_next) {
    int fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    if (connect(fd, a->ai_addr, a->ai_addrlen) == 0) {
      // Made non-blocking only after connect, which may therefore wait, but before any read: Poll
      // reads until EAGAIN and would otherwise hang there.
      fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
      fd_ = fd;
      break;
    }
    // Saved before close, which may change errno; the last refused connection is the one reported.
    why = std::strerror(errno);
    close(fd);
  }
  freeaddrinfo(res);
  if (fd_ < 0) {
    *error = "cannot connect to " + hostPort + ": " + why;
    return false;
  }
  isSocket_ = true;
  peerClosed_ = false;
  if (telnet) {
    // A non-null telnet_ is what switches encoding and decoding on in the other methods.
    telnet_ = std::make_unique<TelnetCodec>(TelnetPolicy::Client());
    telnet_->Reset();
  }
  return true;
}

bool Caller::OpenPty(const std::string& path, bool telnet, std::string* error) {
  // O_NOCTTY stops the pty from becoming this process's controlling terminal.
  int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    *error = "cannot open " + path + ": " + std::strerror(errno);
    return false;
  }
  termios t;
  if (tcgetattr(fd, &t) == 0) {
    // Raw mode stops the terminal layer from echoing, translating carriage returns or holding
    // input back until a line is complete.
    cfmakeraw(&t);
    tcsetattr(fd, TCSANOW, &t);
  }
  fd_ = fd;
  // Makes SendRaw use write, since send works on sockets only.
  isSocket_ = false;
  peerClosed_ = false;
  if (telnet) {
    telnet_ = std::make_unique<TelnetCodec>(TelnetPolicy::Client());
    telnet_->Reset();
  }
  return true;
}

// Sends bytes that are already in wire form, carrying on after partial writes. The time limit
// covers the whole call and is looked at only when a write makes no progress. A false result may
// come after part of the data has gone out.
bool Caller::SendRaw(const std::string& wire) {
  size_t done = 0;
  int64_t deadline = NowMs() + kSendTimeoutMs;
  while (done < wire.size()) {
    if (fd_ < 0) return false;
    // MSG_NOSIGNAL turns a write to a closed socket into an error return instead of a SIGPIPE that
    // would end the process.
    ssize_t n = isSocket_ ? send(fd_, wire.data() + done, wire.size() - done, MSG_NOSIGNAL)
                          : write(fd_, wire.data() + done, wire.size() - done);
    if (n > 0) {
      done += size_t(n);
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      peerClosed_ = true;
      return false;
    }
    int64_t left = deadline - NowMs();
    if (left <= 0) return false;
    // Keep reading while the far end is slow to take our bytes, so neither side stalls.
    pollfd p{fd_, POLLOUT, 0};
    // Short slices of at most 50 ms bring the loop back to reading even when no room to write
    // appears.
    poll(&p, 1, int(left < 50 ? left : 50));
    Poll(0);
  }
  return true;
}

bool Caller::Send(const std::string& bytes) {
  if (fd_ < 0) return false;
  if (!telnet_) return SendRaw(bytes);
  std::string wire;
  // Telnet gives the byte 0xFF a meaning of its own, so data has to be encoded before it goes on
  // the wire.
  TelnetCodec::Encode(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), &wire);
  return SendRaw(wire);
}

// Sends two kinds of answer: the screen's replies, which are data and need encoding, and telnet's
// own, which are protocol bytes and go in front as they are. Turning answers_ off drops only the
// first kind.
void Caller::FlushReplies() {
  std::string replies = screen_.TakeReplies();
  if (!answers_) replies.clear();
  if (telnet_) {
    std::string raw;
    raw.swap(replies);
    TelnetCodec::Encode(reinterpret_cast<const uint8_t*>(raw.data()), raw.size(), &replies);
    replies.insert(0, telnet_->Replies());
    // Cleared before sending, because SendRaw may poll and come back into this method, which would
    // send the same answers again.
    telnet_->Replies().clear();
  }
  if (!replies.empty()) SendRaw(replies);
}

void Caller::Take(const uint8_t* data, size_t n) {
  // Decoding works in place and data is const, hence the copy. The decoded length replaces n, as
  // protocol bytes drop out.
  std::vector<uint8_t> buf(data, data + n);
  if (telnet_) n = telnet_->Decode(buf.data(), n, buf.data());
  received_.append(reinterpret_cast<const char*>(buf.data()), n);
  screen_.Feed(buf.data(), n);
  FlushReplies();
}

// The timeout limits only the wait for the first bytes; after that it reads until nothing is left.
// Zero just takes what has already arrived.
void Caller::Poll(int timeoutMs) {
  if (fd_ < 0 || peerClosed_) return;
  pollfd p{fd_, POLLIN, 0};
  if (poll(&p, 1, timeoutMs) <= 0) return;
  uint8_t buf[4096];
  for (;;) {
    ssize_t n = read(fd_, buf, sizeof buf);
    if (n > 0) {
      Take(buf, size_t(n));
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
    // End of file on a socket, EIO on a pty whose master is gone: the door hung up.
    peerClosed_ = true;
    return;
  }
}

// The screen is checked before the connection and the clock, so text already showing counts even
// after the door has hung up or the time has run out.
bool Caller::WaitForText(const std::string& utf8, double timeoutSeconds) {
  int64_t deadline = NowMs() + int64_t(timeoutSeconds * 1000);
  for (;;) {
    if (screen_.Contains(utf8)) return true;
    if (fd_ < 0 || peerClosed_) return false;
    int64_t left = deadline - NowMs();
    if (left <= 0) return false;
    Poll(int(left < 100 ? left : 100));
  }
}

// Having no connection counts as closed. Output that arrives during the wait still reaches the
// screen through Poll.
bool Caller::WaitForClose(double timeoutSeconds) {
  int64_t deadline = NowMs() + int64_t(timeoutSeconds * 1000);
  for (;;) {
    if (fd_ < 0 || peerClosed_) return true;
    int64_t left = deadline - NowMs();
    if (left <= 0) return false;
    Poll(int(left < 100 ? left : 100));
  }
}

void Caller::Hangup() {
  if (fd_ < 0) return;
  close(fd_);
  // Makes a second call harmless to a descriptor number that has since been reused, and makes
  // later polls return at once.
  fd_ = -1;
}

// --- the program ---

namespace {

// One step of the script. text is empty for kKeys, and keys is filled only for the two kinds that
// send.
struct Action {
  enum Kind { kKeys, kWaitText, kKeysAfterText, kHangupAfterText } kind;
  std::string text, keys;
};

const char kUsage[] =
    "usage: caller (--connect HOST:PORT | --pty /dev/pts/N) [--telnet] [--keys TEXT]...\n"
    "              [--wait-text TEXT] [--keys-after-text TEXT KEYS] [--hangup-after-text TEXT]\n"
    "              [--timeout SECONDS] [--dump FILE] [--quiet]\n"
    "Keys take the escapes \\r \\n \\t \\e \\\\ and \\xHH. Steps run in the order given.\n";

int Usage(FILE* err, const std::string& why) {
  std::fprintf(err, "caller: %s\n%s", why.c_str(), kUsage);
  return 2;
}

}  // namespace

// Returns 0 when the script ran through, 1 when a step, the final wait or the dump failed, and 2
// for a bad command line or a failed connection.
int RunCaller(int argc, char** argv, FILE* out, FILE* err) {
  std::string connect, pty, dump;
  bool telnet = false, quiet = false;
  double timeout = 10;
  std::vector<Action> script;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // An option short of its arguments fails this test and ends up in the last branch as
    // incomplete.
    auto need = [&](int n) { return i + n < argc; };
    std::string why;
    if (a == "--connect" && need(1)) {
      connect = argv[++i];
    } else if (a == "--pty" && need(1)) {
      pty = argv[++i];
    } else if (a == "--telnet") {
      telnet = true;
    } else if (a == "--quiet") {
      quiet = true;
    } else if (a == "--dump" && need(1)) {
      dump = argv[++i];
    } else if (a == "--timeout" && need(1)) {
      char* end = nullptr;
      timeout = std::strtod(argv[++i], &end);
      // *end catches trailing text such as "10s"; an empty value converts to 0 and is refused as
      // well.
      if (!end || *end || timeout <= 0)
        return Usage(err, std::string("bad --timeout '") + argv[i] + "'");
    } else if (a == "--keys" && need(1)) {
      std::string keys;
      if (!ParseKeys(argv[++i], &keys, &why)) return Usage(err, why);
      script.push_back({Action::kKeys, "", keys});
    } else if (a == "--wait-text" && need(1)) {
      script.push_back({Action::kWaitText, argv[++i], ""});
    } else if (a == "--keys-after-text" && need(2)) {
      std::string text = argv[++i], keys;
      if (!ParseKeys(argv[++i], &keys, &why)) return Usage(err, why);
      script.push_back({Action::kKeysAfterText, text, keys});
    } else if (a == "--hangup-after-text" && need(1)) {
      script.push_back({Action::kHangupAfterText, argv[++i], ""});
    } else if (a == "--help" || a == "-h") {
      std::fputs(kUsage, out);
      return 0;
    } else {
      return Usage(err, "unknown or incomplete option '" + a + "'");
    }
  }
  // Equal means both were given or neither was.
  if (connect.empty() == pty.empty()) return Usage(err, "give one of --connect or --pty");

  Caller caller;
  std::string why;
  bool ok =
      connect.empty() ? caller.OpenPty(pty, telnet, &why) : caller.Connect(connect, telnet, &why);
  if (!ok) {
    std::fprintf(err, "caller: %s\n", why.c_str());
    return 2;
  }

  // One allowance for all waits, counted from the connection: with 10 seconds, a first wait of 4
  // leaves 6 for the rest.
  int64_t deadline = NowMs() + int64_t(timeout * 1000);
  auto left = [&]() { return double(deadline - NowMs()) / 1000.0; };
  int status = 0;
  bool waited = false, hungUp = false;
  for (const Action& step : script) {
    if (step.kind != Action::kKeys) {
      waited = true;
      if (!caller.WaitForText(step.text, left())) {
        std::fprintf(err, "caller: %s before '%s' appeared\n",
                     caller.PeerClosed() ? "the door hung up" : "timed out", step.text.c_str());
        status = 1;
        break;
      }
    }
    if (step.kind == Action::kKeys || step.kind == Action::kKeysAfterText) {
      if (!caller.Send(step.keys)) {
        std::fprintf(err, "caller: the keys could not be sent\n");
        status = 1;
        break;
      }
    }
    if (step.kind == Action::kHangupAfterText) {
      caller.Hangup();
      hungUp = true;
      break;
    }
  }
  // A script that only sends keys has nothing else to wait for; leaving at once would close the
  // line before the door had finished.
  if (status == 0 && !waited && !hungUp && !caller.WaitForClose(left())) {
    std::fprintf(err, "caller: timed out waiting for the door to hang up\n");
    status = 1;
  }
  caller.Poll(0);  // whatever is already here belongs on the screen

  // Reached after a failed step too, so the output shows where the door had got to.
  if (!quiet) std::fputs(caller.Screen().Text().c_str(), out);
  if (!dump.empty()) {
    FILE* f = std::fopen(dump.c_str(), "wb");
    std::string text = caller.Screen().Dump();
    if (!f || std::fwrite(text.data(), 1, text.size(), f) != text.size()) {
      std::fprintf(err, "caller: cannot write %s\n", dump.c_str());
      if (f) std::fclose(f);
      return status ? status : 1;
    }
    std::fclose(f);
  }
  return status;
}

}  // namespace host
