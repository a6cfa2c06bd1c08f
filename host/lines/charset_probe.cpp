#include "host/lines/charset_probe.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "host/host_clock.h"
#include "host/lines/pty_line.h"
#include "host/lines/socket_line.h"
#include "host/lines/stdio_line.h"
#include "host/lines/telnet.h"
#include "host/lines/tty_line.h"
#include "host/node_log.h"
#include "host/signals.h"

namespace host {

namespace {

// How long a terminal may take to answer: a caller on this machine answers within
// milliseconds, one across the world or behind a modem within a second or so. A telnet
// client's first answer measures the way there and back: then the terminal gets a few of
// those, within the two bounds.
constexpr int kNearWaitMs = 500, kFarWaitMs = 1500;
constexpr int kRoundTrips = 3, kAnswerMarginMs = 200;
// How long the telnet answers are waited for before a client that gives none is taken for
// one that speaks no telnet (a raw TCP client).
constexpr int kTelnetSilenceMs = 750;
// What wipes the probe from a terminal that did not answer in time: column 1, then over
// the "é" and a line-mode client's echo of a late answer ("^[[24;2R").
constexpr char kWipe[] = "\r            \r";
// The longest the caller's keys wait for the door to speak first.
constexpr int kHoldInputMs = 1000;
// The longest the start of what may be a late cursor report is held from the door.
constexpr int kPartialHoldMs = 200;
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

// Lines whose far end is surely this machine: a pty, a terminal on standard input. A
// socket's address says nothing of the way to the caller (an ssh or web gateway on this
// machine relays callers from anywhere), and a pipe or serial device may be far too.
bool SurelyNear(pc::Line* base, int fd) {
  if (dynamic_cast<PtyLine*>(base)) return true;
  if (dynamic_cast<TtyLine*>(base) || fd < 0) return false;
  struct stat st;
  return fstat(fd, &st) == 0 && S_ISCHR(st.st_mode);
}

// What the telnet client has told so far, to see its first answer come.
std::string TelnetState(const TelnetCodec& codec) {
  std::string state(513, '0');
  for (int o = 0; o < 256; ++o) {
    if (codec.LocalEnabled(uint8_t(o))) state[size_t(o)] = '1';
    if (codec.RemoteEnabled(uint8_t(o))) state[size_t(256 + o)] = '1';
  }
  state[512] = codec.AwaitingAnswers() ? '1' : '0';
  return state + codec.TerminalType() + std::to_string(codec.WindowColumns()) +
         std::to_string(int(codec.Charset()));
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

// Whether text from at on could still become a cursor report: ESC, "[", digits and ";".
bool MayBecomeCursorReport(const std::string& text, size_t at) {
  if (at + 1 < text.size() && text[at + 1] != '[') return false;
  for (size_t i = at + 2; i < text.size(); ++i)
    if (!(text[i] >= '0' && text[i] <= '9') && text[i] != ';') return false;
  return true;
}

size_t AutoCharsetLine::TakeLateAnswer() {
  TakeInput(0);
  size_t at = 0, length = 0;
  int column = 0;
  if (FindCursorReport(held_, &at, &length, &column)) {
    held_.erase(at, length);
    swallowed_ += length;
    lateAnswerDue_ = false;
    LogEvent(std::string("caller's terminal answered late (a client that sends whole lines): ") +
             (column == 2 ? "UTF-8" : "CP437") + "; its answer is taken out of the caller's keys");
    return held_.size();
  }
  // A line without the report: this terminal does not answer.
  if (held_.find_first_of("\r\n") != std::string::npos) {
    lateAnswerDue_ = false;
    return held_.size();
  }
  size_t esc = held_.rfind('\x1b');
  if (esc == std::string::npos || !MayBecomeCursorReport(held_, esc)) {
    partialSinceMs_ = 0;
    return held_.size();
  }
  // The start of a report, or of a key: held a moment for the rest.
  if (partialSinceMs_ == 0) partialSinceMs_ = NowMs();
  if (NowMs() - partialSinceMs_ > kPartialHoldMs) {
    partialSinceMs_ = 0;
    return held_.size();
  }
  return esc;
}

size_t AutoCharsetLine::Receive(uint8_t* buf, size_t max, uint8_t* events) {
  swallowed_ = 0;
  if (InputHeld()) return 0;
  if (lateAnswerDue_) {
    size_t ready = TakeLateAnswer();
    if (ready == 0) return 0;
    max = std::min(max, ready);
  }
  if (!held_.empty()) {
    size_t n = std::min(max, held_.size());
    std::memcpy(buf, held_.data(), n);
    held_.erase(0, n);
    if (events) std::memset(events, pc::kLineNone, n);
    size_t got = utf8On_ ? utf8_->DecodeIn(buf, n, events) : n;
    swallowed_ += n - got;
    return got;
  }
  if (lateAnswerDue_) return 0;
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
  const bool waitGiven = waitMs >= 0;
  if (!waitGiven) waitMs = SurelyNear(base, InputDescriptor(base)) ? kNearWaitMs : kFarWaitMs;
  int64_t start = NowMs();
  auto waitUntil = [&](int64_t until, auto done) {
    for (;;) {
      if (done() || SignalPending() || !Plain()->Inputs().dcd) return;
      int64_t left = until - NowMs();
      if (left <= 0) return;
      TakeInput(int(std::min<int64_t>(left, 20)));
    }
  };

  std::string how, about, trip;
  if (telnet_) {
    // Telnet first: a client still in line mode would hold the terminal's answer back
    // until Enter, and one that agrees on a character set needs no asking.
    const TelnetCodec& codec = telnet_->Codec();
    const std::string before = TelnetState(codec);
    int64_t firstAnswer = -1;
    auto agreed = [&] { return codec.Charset() != AgreedCharset::kNone; };
    waitUntil(start + (waitGiven ? waitMs / 2 : kTelnetSilenceMs), [&] {
      if (TelnetState(codec) == before) return false;
      firstAnswer = NowMs();
      return true;
    });
    if (firstAnswer >= 0) {
      int64_t roundTrip = firstAnswer - start;
      if (!waitGiven)
        waitMs = int(std::clamp<int64_t>(kRoundTrips * roundTrip + kAnswerMarginMs, kNearWaitMs,
                                         kFarWaitMs));
      trip = ", telnet answers in " + std::to_string(roundTrip) + " ms";
      // The rest of the answers (CHARSET takes two round trips), unless a character set
      // is agreed already: then nothing else is needed before the door starts.
      waitUntil(firstAnswer + 2 * roundTrip + kAnswerMarginMs,
                [&] { return agreed() || !codec.AwaitingAnswers(); });
    }
    if (!codec.TerminalType().empty()) about += ", terminal type " + codec.TerminalType();
    if (codec.WindowColumns() > 0)
      about += ", window " + std::to_string(codec.WindowColumns()) + "x" +
               std::to_string(codec.WindowRows());
    if (agreed()) {
      utf8On_ = codec.Charset() == AgreedCharset::kUtf8;
      how = "agreed through telnet CHARSET";
    }
    // The answers owed to the client go now, not with the door's first output.
    SendNow("", NowMs() + waitMs);
  }
  if (how.empty()) {
    int64_t asked = NowMs(), deadline = asked + waitMs;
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
      SendNow(kWipe, NowMs() + waitMs);
      // A line-mode client (nc, a cooked socat) sends the answer with the caller's first
      // Enter: it is taken out of the caller's keys then.
      lateAnswerDue_ = true;
    }
  }
  TheRealClock().Invalidate();
  inputFreeAtMs_ = NowMs() + kHoldInputMs;
  return std::string("caller's terminal: ") + (utf8On_ ? "UTF-8" : "CP437") + " (" + how + ")" +
         about + trip;
}

}  // namespace host
