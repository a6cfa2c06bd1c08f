#include "host/lines/charset_probe.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include "host/host_clock.h"
#include "host/lines/pty_line.h"
#include "host/lines/socket_line.h"
#include "host/lines/stdio_line.h"
#include "host/lines/telnet.h"
#include "host/lines/tty_line.h"
#include "host/signals.h"

namespace host {

namespace {

// How long a terminal may take to answer: a caller on this machine answers within
// milliseconds, one across the world or behind a modem within a second or so.
constexpr int kNearWaitMs = 500, kFarWaitMs = 1500;
// The longest the caller's keys wait for the door to speak first.
constexpr int kHoldInputMs = 1000;
// The asking: column 1, one character that is two bytes in UTF-8 (each of them a glyph
// in CP437 and Latin-1), then where is the cursor now.
constexpr char kAsk[] = "\r\xC3\xA9\x1b[6n";

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The descriptor the caller's bytes arrive on, -1 when the line has none.
int InputDescriptor(pc::Line* base) {
  if (auto* s = dynamic_cast<SocketLine*>(base)) return s->Descriptor();
  if (auto* t = dynamic_cast<TtyLine*>(base)) return t->Descriptor();
  if (auto* p = dynamic_cast<PtyLine*>(base)) return p->Descriptor();
  if (auto* i = dynamic_cast<StdioLine*>(base)) return i->InDescriptor();
  return -1;
}

// Whether the far end of a descriptor is this machine: a loopback or local socket, a
// pty, a terminal; a serial device or a pipe is taken as far away.
bool OnThisMachine(pc::Line* base, int fd) {
  if (dynamic_cast<PtyLine*>(base)) return true;
  if (dynamic_cast<TtyLine*>(base) || fd < 0) return false;
  struct stat st;
  if (fstat(fd, &st) != 0) return false;
  // A terminal on standard input is here; a pipe may relay a caller from anywhere.
  if (!S_ISSOCK(st.st_mode)) return S_ISCHR(st.st_mode);
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return false;
  if (ss.ss_family == AF_UNIX) return true;
  if (ss.ss_family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    return (ntohl(a->sin_addr.s_addr) >> 24) == 127;
  }
  if (ss.ss_family == AF_INET6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    const uint8_t* b = a->sin6_addr.s6_addr;
    if (IN6_IS_ADDR_LOOPBACK(&a->sin6_addr)) return true;
    return IN6_IS_ADDR_V4MAPPED(&a->sin6_addr) && b[12] == 127;
  }
  return false;
}

std::string Plural(int n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

}  // namespace

bool FindCursorReport(const std::string& text, size_t* at, size_t* length, int* column) {
  for (size_t i = text.find('\x1b'); i != std::string::npos; i = text.find('\x1b', i + 1)) {
    size_t p = i + 1;
    if (p >= text.size() || text[p] != '[') continue;
    ++p;
    int numbers[2] = {0, 0};
    int which = 0;
    bool digits = false, ok = true;
    for (; p < text.size(); ++p) {
      char c = text[p];
      if (c >= '0' && c <= '9') {
        if (numbers[which] < 10000) numbers[which] = numbers[which] * 10 + (c - '0');
        digits = true;
      } else if (c == ';' && which == 0 && digits) {
        which = 1;
        digits = false;
      } else {
        ok = c == 'R' && which == 1 && digits;
        break;
      }
    }
    if (p >= text.size() || !ok) continue;
    *at = i;
    *length = p + 1 - i;
    *column = numbers[1];
    return true;
  }
  return false;
}

AutoCharsetLine::AutoCharsetLine(std::unique_ptr<pc::Line> inner) {
  telnet_ = dynamic_cast<TelnetLine*>(inner.get());
  utf8_ = std::make_unique<Utf8Line>(std::move(inner));
}

bool AutoCharsetLine::InputHeld() {
  if (doorSpoke_ || !probed_) return false;
  if (NowMs() < inputFreeAtMs_) return true;
  doorSpoke_ = true;
  return false;
}

bool AutoCharsetLine::MayHaveInput() {
  if (InputHeld()) return false;
  return !held_.empty() || Plain()->MayHaveInput();
}

size_t AutoCharsetLine::Receive(uint8_t* buf, size_t max, uint8_t* events) {
  swallowed_ = 0;
  if (InputHeld()) return 0;
  if (!held_.empty()) {
    size_t n = std::min(max, held_.size());
    std::memcpy(buf, held_.data(), n);
    held_.erase(0, n);
    if (events) std::memset(events, pc::kLineNone, n);
    size_t got = utf8On_ ? utf8_->DecodeIn(buf, n, events) : n;
    swallowed_ = n - got;
    return got;
  }
  size_t got = Current()->Receive(buf, max, events);
  swallowed_ = Current()->Swallowed();
  return got;
}

size_t AutoCharsetLine::Transmit(const uint8_t* buf, size_t len) {
  doorSpoke_ = true;
  return Current()->Transmit(buf, len);
}

void AutoCharsetLine::SendNow(const std::string& text, int64_t deadlineMs) {
  size_t done = 0;
  while (done < text.size()) {
    size_t n =
        Plain()->Transmit(reinterpret_cast<const uint8_t*>(text.data()) + done, text.size() - done);
    done += n;
    Plain()->Pump();
    if (n == 0) {
      if (NowMs() >= deadlineMs || !Plain()->Inputs().dcd) return;
      TakeInput(5);
    }
  }
  if (auto* s = dynamic_cast<SocketLine*>(telnet_ ? telnet_->Inner() : Plain())) s->FlushOut();
}

void AutoCharsetLine::TakeInput(int waitMs) {
  pc::Line* base = telnet_ ? telnet_->Inner() : Plain();
  uint8_t buf[512];
  for (int round = 0; round < 2; ++round) {
    Plain()->Pump();
    bool got = false;
    // Bounded, so the probe stays a probe however fast the caller types.
    while (held_.size() < 4096) {
      size_t n = Plain()->Receive(buf, sizeof buf, nullptr);
      if (n == 0) break;
      held_.append(reinterpret_cast<const char*>(buf), n);
      got = true;
    }
    if (got || round == 1 || waitMs <= 0) return;
    int fd = InputDescriptor(base);
    if (fd >= 0) {
      pollfd p{fd, POLLIN, 0};
      poll(&p, 1, waitMs);
    } else {
      usleep(useconds_t(std::min(waitMs, 10)) * 1000);
    }
  }
}

std::string AutoCharsetLine::Probe(int waitMs) {
  if (probed_) return "";
  probed_ = true;
  if (!Plain()->Inputs().dcd || SignalPending()) return "";
  pc::Line* base = telnet_ ? telnet_->Inner() : Plain();
  if (waitMs < 0) waitMs = OnThisMachine(base, InputDescriptor(base)) ? kNearWaitMs : kFarWaitMs;
  int64_t start = NowMs(), deadline = start + waitMs;
  auto waitUntil = [&](int64_t until, auto done) {
    for (;;) {
      if (done() || SignalPending() || !Plain()->Inputs().dcd) return;
      int64_t left = until - NowMs();
      if (left <= 0) return;
      TakeInput(int(std::min<int64_t>(left, 20)));
    }
  };

  std::string how, about;
  if (telnet_) {
    // Telnet first: a client still in line mode would hold the terminal's answer back
    // until Enter, and one that agrees on a character set needs no asking.
    const TelnetCodec& codec = telnet_->Codec();
    waitUntil(start + waitMs / 2, [&] { return !codec.AwaitingAnswers(); });
    if (!codec.TerminalType().empty()) about += ", terminal type " + codec.TerminalType();
    if (codec.WindowColumns() > 0)
      about += ", window " + std::to_string(codec.WindowColumns()) + "x" +
               std::to_string(codec.WindowRows());
    if (codec.Charset() != AgreedCharset::kNone) {
      utf8On_ = codec.Charset() == AgreedCharset::kUtf8;
      how = "agreed through telnet CHARSET";
    }
  }
  if (how.empty()) {
    SendNow(kAsk, deadline);
    size_t at = 0, length = 0;
    int column = 0;
    bool answered = false;
    waitUntil(deadline, [&] { return answered = FindCursorReport(held_, &at, &length, &column); });
    if (answered) {
      held_.erase(at, length);
      utf8On_ = column == 2;
      how = "the cursor moved " + Plural(column - 1, "column", "columns") +
            " for a character of two bytes";
      SendNow("\r\x1b[K", NowMs() + waitMs);
    } else {
      how = "no answer to the cursor position request in " + std::to_string(waitMs) + " ms";
      SendNow("\r      \r", NowMs() + waitMs);
    }
  }
  TheRealClock().Invalidate();
  inputFreeAtMs_ = NowMs() + kHoldInputMs;
  return std::string("caller's terminal: ") + (utf8On_ ? "UTF-8" : "CP437") + " (" + how + ")" +
         about;
}

}  // namespace host
