#include "pc/hayes_modem.h"

#include <cctype>
#include <cstdio>
#include <cstring>

#include "pc/clock.h"

namespace pc {

namespace {

constexpr int64_t kMicrosPerSecond = 1000000;
// A ring every six seconds, the bell on for two of them.
constexpr int64_t kRingPeriod = 6 * kMicrosPerSecond;
constexpr int64_t kRingOn = 2 * kMicrosPerSecond;
constexpr size_t kLineMax = 255;
// What a departing peer sent last is passed on before NO CARRIER, up to this much.
constexpr size_t kDrainMax = 65536;

struct SpeedCode {
  uint32_t speed;
  uint8_t code;
};
constexpr SpeedCode kSpeedCodes[] = {
    {600, 9},    {1200, 5},   {2400, 10},  {4800, 11},  {7200, 13},  {9600, 12},
    {12000, 14}, {14400, 15}, {19200, 16}, {38400, 17}, {57600, 18}, {115200, 19},
};

const char* ResultText(uint8_t r) {
  switch (r) {
    case 0:
      return "OK";
    case 1:
      return "CONNECT";
    case 2:
      return "RING";
    case 3:
      return "NO CARRIER";
    case 4:
      return "ERROR";
    case 6:
      return "NO DIALTONE";
    case 7:
      return "BUSY";
    case 8:
      return "NO ANSWER";
  }
  return "ERROR";
}

bool ReadNumber(const std::string& s, size_t& i, int& value) {
  size_t start = i;
  value = 0;
  while (i < s.size() && std::isdigit(uint8_t(s[i])) && value < 1000)
    value = value * 10 + (s[i++] - '0');
  return i > start;
}

}  // namespace

HayesModem::HayesModem(std::unique_ptr<Line> inner, Dialer* dialer)
    : inner_(std::move(inner)), dialer_(dialer) {
  Defaults();
  // The modem keeps its own side of the line ready; it hangs up by dropping DTR there.
  inner_->SetOutputs(true, false);
}

HayesModem::~HayesModem() = default;

void HayesModem::Defaults() {
  echo_ = true;
  verbose_ = true;
  quiet_ = false;
  resultLevel_ = 4;
  dcdMode_ = 1;
  dtrMode_ = 2;
  reliableSuffix_ = false;
  std::memset(sreg_, 0, sizeof sreg_);
  sreg_[sreg::kEscapeChar] = '+';
  sreg_[sreg::kLineEnd] = 0x0D;
  sreg_[sreg::kLineFeed] = 0x0A;
  sreg_[sreg::kBackspace] = 0x08;
  sreg_[sreg::kDialToneWait] = 2;
  sreg_[sreg::kCarrierWait] = 50;
  sreg_[sreg::kCommaPause] = 2;
  sreg_[sreg::kCarrierDetect] = 6;
  sreg_[sreg::kCarrierLossDelay] = 14;
  sreg_[sreg::kToneDuration] = 95;
  sreg_[sreg::kGuardTime] = 50;
  selectedRegister_ = 0;
}

// --- the port's side ---

size_t HayesModem::Receive(uint8_t* buf, size_t max, uint8_t* events) {
  size_t n = 0;
  while (n < max && toPortHead_ < toPort_.size()) buf[n++] = uint8_t(toPort_[toPortHead_++]);
  if (toPortHead_ == toPort_.size()) {
    toPort_.clear();
    toPortHead_ = 0;
  }
  if (events) std::memset(events, kLineNone, n);
  swallowed_ = 0;
  if (n < max && mode_ == Mode::kOnline && link_ && !connectPending_) {
    n += link_->Receive(buf + n, max - n, events ? events + n : nullptr);
    swallowed_ = link_->Swallowed();
  }
  return n;
}

void HayesModem::WatchInput(bool watch) {
  if (link_) link_->WatchInput(watch);
}

bool HayesModem::MayHaveInput() {
  if (toPortHead_ < toPort_.size()) return true;
  return mode_ == Mode::kOnline && link_ && !connectPending_ && link_->MayHaveInput();
}

size_t HayesModem::Transmit(const uint8_t* buf, size_t len) {
  int64_t now = ClockMicros();
  for (size_t i = 0; i < len; ++i) {
    switch (mode_) {
      case Mode::kOnline:
        if (link_->Transmit(buf + i, 1) != 1) return i;
        DataChar(buf[i], now);
        break;
      case Mode::kAnswering:
      case Mode::kDialling:
        // A key from the port abandons the call, as on any Hayes modem.
        HangUp();
        Emit(kNoCarrier);
        break;
      case Mode::kCommand:
      case Mode::kOnlineCommand:
        CommandChar(buf[i], now);
        break;
    }
  }
  return len;
}

void HayesModem::SetSettings(const LineSettings& s) {
  baud_ = s.baud;
  inner_->SetSettings(s);
}

void HayesModem::SetOutputs(bool dtr, bool rts) {
  // RTS holds the far end back through the connection (a socket stops reading).
  if (rts != rts_) {
    rts_ = rts;
    if (link_) link_->SetOutputs(true, rts_);
  }
  bool fell = dtr_ && !dtr;
  dtr_ = dtr;
  if (!fell) return;
  switch (dtrMode_) {
    case 1:
      if (mode_ == Mode::kOnline) {
        mode_ = Mode::kOnlineCommand;
        Emit(kOk);
      }
      break;
    case 2:
      if (mode_ != Mode::kCommand || link_) {
        HangUp();
        Emit(kNoCarrier);
      }
      break;
    case 3:
      HangUp();
      Defaults();
      break;
    default:
      break;
  }
}

ModemInputs HayesModem::Inputs() {
  ModemInputs in;
  in.dcd = dcdMode_ == 0 || link_ != nullptr;
  in.cts = in.dsr = true;
  in.ri = ringOn_;
  return in;
}

void HayesModem::SetBreak(bool on) {
  if (mode_ == Mode::kOnline && link_) link_->SetBreak(on);
}

// --- time and the line's side ---

void HayesModem::Pump() {
  inner_->Pump();
  if (call_) call_->Pump();
  int64_t now = ClockMicros();
  // The port sees the carrier before it reads CONNECT, as from a real modem: the
  // UART looks at its inputs right after this pump.
  if (connectPending_) {
    connectPending_ = false;
    EmitConnect();
  }
  if (noCarrierAt_ != 0 && now >= noCarrierAt_) {
    noCarrierAt_ = 0;
    Emit(kNoCarrier);
  }

  bool innerCarrier = inner_->Inputs().dcd;
  bool innerInUse = link_ == inner_.get();
  if (innerCarrier && !innerInUse && !call_) {
    if (mode_ == Mode::kAnswering) {
      Connect(inner_.get(), now);
    } else if (mode_ == Mode::kCommand && !callerWaiting_) {
      callerWaiting_ = true;
      nextRingAt_ = now;
    }
  }
  if (callerWaiting_ && !innerCarrier) {
    callerWaiting_ = false;
    ringOn_ = false;
    sreg_[sreg::kRingCount] = 0;
  }
  if (callerWaiting_ && mode_ == Mode::kCommand) {
    if (now >= nextRingAt_) {
      ringOn_ = true;
      ringOffAt_ = now + kRingOn;
      nextRingAt_ = now + kRingPeriod;
      if (sreg_[sreg::kRingCount] < 255) ++sreg_[sreg::kRingCount];
      Emit(kRing);
      if (sreg_[sreg::kAutoAnswerRings] > 0 &&
          sreg_[sreg::kRingCount] >= sreg_[sreg::kAutoAnswerRings] && DtrAllowsCalls())
        Answer(now);
    } else if (ringOn_ && now >= ringOffAt_) {
      ringOn_ = false;
    }
  }

  switch (mode_) {
    case Mode::kAnswering:
      if (now >= waitUntil_) {
        HangUp();
        Emit(kNoCarrier);
      }
      break;
    case Mode::kDialling: {
      CallProgress p = call_ ? call_->Progress() : CallProgress::kDialling;
      if (p == CallProgress::kConnected) {
        Connect(call_->Connection(), now);
        if (dialToCommand_) {
          // Placed: the modem is back at its commands with the call held, until O.
          connectPending_ = false;
          mode_ = Mode::kOnlineCommand;
          Emit(kOk);
        }
      } else if (p != CallProgress::kDialling || now >= waitUntil_) {
        Result r = p == CallProgress::kBusy         ? kBusy
                   : p == CallProgress::kNoAnswer   ? kNoAnswer
                   : p == CallProgress::kNoDialTone ? kNoDialTone
                                                    : kNoCarrier;
        HangUp();
        Emit(r);
      }
      break;
    }
    case Mode::kOnline:
    case Mode::kOnlineCommand:
      if (!link_->Inputs().dcd) {
        LinkLost(now);
      } else if (mode_ == Mode::kOnline && escapeCount_ == 3 && now >= escapeAt_) {
        escapeCount_ = 0;
        mode_ = Mode::kOnlineCommand;
        Emit(kOk);
      }
      break;
    case Mode::kCommand:
      break;
  }
}

// The escape: the escape character three times, with at least the guard time of
// silence before the first and after the last, and less than it between them. The
// characters still go to the far end, as they would until the modem is sure.
void HayesModem::DataChar(uint8_t c, int64_t now) {
  int64_t guard = GuardMicros();
  bool escapeChar = sreg_[sreg::kEscapeChar] < 128 && c == sreg_[sreg::kEscapeChar];
  if (!escapeChar) {
    escapeCount_ = 0;
  } else if (escapeCount_ == 0 || escapeCount_ == 3) {
    escapeCount_ = escapeCount_ == 0 && now - lastDataAt_ >= guard ? 1 : 0;
  } else if (now - lastDataAt_ < guard || guard == 0) {
    // S12=0: no guard time at all, three escape characters in a row are enough.
    if (++escapeCount_ == 3) escapeAt_ = now + guard;
  } else {
    escapeCount_ = 1;
  }
  lastDataAt_ = now;
}

void HayesModem::LinkLost(int64_t now) {
  // What the far end sent before it went still reaches the port.
  if (mode_ == Mode::kOnline) {
    uint8_t buf[512];
    size_t n;
    size_t drained = 0;
    while (drained < kDrainMax && (n = link_->Receive(buf, sizeof buf, nullptr)) > 0) {
      toPort_.append(reinterpret_cast<char*>(buf), n);
      drained += n;
    }
  }
  HangUp();
  // DCD is down at once; NO CARRIER follows after the carrier-loss delay (S10), so the
  // port sees the carrier go before it reads the words.
  noCarrierAt_ = now + int64_t(sreg_[sreg::kCarrierLossDelay]) * 100000;
}

// --- calls ---

void HayesModem::Answer(int64_t now) {
  if (callerWaiting_) {
    Connect(inner_.get(), now);
    return;
  }
  mode_ = Mode::kAnswering;
  waitUntil_ = now + int64_t(sreg_[sreg::kCarrierWait]) * kMicrosPerSecond;
}

void HayesModem::Connect(Line* link, int64_t now) {
  noCarrierAt_ = 0;
  link_ = link;
  link_->SetOutputs(true, rts_);
  mode_ = Mode::kOnline;
  callerWaiting_ = false;
  ringOn_ = false;
  sreg_[sreg::kRingCount] = 0;
  escapeCount_ = 0;
  lastDataAt_ = now;
  connectPending_ = true;
}

void HayesModem::Dial(const std::string& number, int64_t now) {
  call_ = dialer_ ? dialer_->Dial(number) : nullptr;
  if (!call_) {
    Emit(kNoDialTone);
    return;
  }
  mode_ = Mode::kDialling;
  waitUntil_ = now + int64_t(sreg_[sreg::kCarrierWait]) * kMicrosPerSecond;
}

void HayesModem::HangUp() {
  if (link_ == inner_.get()) {
    // A falling DTR is how a host line hangs up; it is raised again for the next call.
    inner_->SetOutputs(false, rts_);
    inner_->SetOutputs(true, rts_);
  }
  link_ = nullptr;
  call_.reset();
  mode_ = Mode::kCommand;
  connectPending_ = false;
  escapeCount_ = 0;
}

// --- commands ---

void HayesModem::CommandChar(uint8_t c, int64_t now) {
  if (echo_) toPort_.push_back(char(c));
  if (!inLine_) {
    if (sawA_ && (c == 'T' || c == 't')) {
      inLine_ = true;
      line_.clear();
    } else if (sawA_ && c == '/') {
      sawA_ = false;
      Execute(lastLine_, now);
      return;
    }
    sawA_ = c == 'A' || c == 'a';
    return;
  }
  if (c == sreg_[sreg::kLineEnd]) {
    inLine_ = false;
    sawA_ = false;
    lastLine_ = line_;
    Execute(line_, now);
    return;
  }
  if (c == sreg_[sreg::kBackspace]) {
    if (!line_.empty()) line_.pop_back();
    return;
  }
  if (c < 0x20) return;
  // One character past the longest line marks it, so it ends with ERROR.
  if (line_.size() <= kLineMax) line_.push_back(char(c));
}

void HayesModem::Execute(const std::string& line, int64_t now) {
  if (line.size() > kLineMax) {
    Emit(kError);
    return;
  }
  bool later = false;
  if (!RunCommands(line, now, &later)) {
    Emit(kError);
    return;
  }
  if (!later) Emit(kOk);
}

bool HayesModem::RunCommands(const std::string& line, int64_t now, bool* later) {
  CommandCursor c{line, 0, now, false};
  while (c.at < line.size()) {
    char letter = char(std::toupper(uint8_t(line[c.at++])));
    if (letter == ' ') continue;
    Handler handler = HandlerOf(letter);
    Step step = handler ? (this->*handler)(c) : Step::kError;
    if (step == Step::kError) return false;
    if (step == Step::kLineDone) break;
  }
  *later = c.later;
  return true;
}

HayesModem::Handler HayesModem::HandlerOf(char letter) {
  switch (letter) {
    case 'A':
      return &HayesModem::AnswerCommand;
    case 'D':
      return &HayesModem::DialCommand;
    case 'E':
      return &HayesModem::EchoCommand;
    case 'V':
      return &HayesModem::VerboseCommand;
    case 'Q':
      return &HayesModem::QuietCommand;
    case 'X':
      return &HayesModem::ResultLevelCommand;
    case 'H':
      return &HayesModem::HookCommand;
    case 'O':
      return &HayesModem::OnlineCommand;
    case 'Z':
      return &HayesModem::ResetCommand;
    case 'S':
      return &HayesModem::RegisterCommand;
    case '?':
      return &HayesModem::ReadRegisterCommand;
    case '=':
      return &HayesModem::WriteRegisterCommand;
    case 'I':
      return &HayesModem::IdentifyCommand;
    // Speaker, dialling method, carrier and duplex: nothing to do on a socket.
    case 'B':
    case 'C':
    case 'F':
    case 'L':
    case 'M':
    case 'P':
    case 'T':
    case 'W':
    case 'Y':
      return &HayesModem::IgnoredCommand;
    case '&':
      return &HayesModem::AmpersandCommand;
    case '\\':
      return &HayesModem::BackslashCommand;
    default:
      return nullptr;
  }
}

int HayesModem::NumberAt(CommandCursor& c, bool* present) {
  int n = 0;
  bool there = ReadNumber(c.line, c.at, n);
  if (present) *present = there;
  return n;
}

bool HayesModem::SwitchAt(CommandCursor& c, bool* on) {
  int n = NumberAt(c);
  if (n > 1) return false;
  *on = n == 1;
  return true;
}

HayesModem::Step HayesModem::AnswerCommand(CommandCursor& c) {
  if (link_) return Step::kError;
  c.later = true;
  Answer(c.now);
  return Step::kLineDone;
}

// The rest of the line is the number, with a leading T or P for tone or pulse; a ';'
// at its end returns to command mode once the call is placed.
HayesModem::Step HayesModem::DialCommand(CommandCursor& c) {
  if (link_ || call_) return Step::kError;
  std::string rest = c.line.substr(c.at);
  c.at = c.line.size();
  auto trim = [&] {
    while (!rest.empty() && rest.front() == ' ') rest.erase(0, 1);
    while (!rest.empty() && rest.back() == ' ') rest.pop_back();
  };
  trim();
  if (!rest.empty() &&
      (std::toupper(uint8_t(rest[0])) == 'T' || std::toupper(uint8_t(rest[0])) == 'P'))
    rest.erase(0, 1);
  dialToCommand_ = !rest.empty() && rest.back() == ';';
  while (!rest.empty() && (rest.back() == ' ' || rest.back() == ';')) rest.pop_back();
  trim();
  if (rest.empty()) {
    // Nothing to dial and back at once: only the OK.
    if (dialToCommand_) return Step::kLineDone;
    // Off hook in originate mode, waiting for a carrier that no one sends.
    c.later = true;
    mode_ = Mode::kDialling;
    waitUntil_ = c.now + int64_t(sreg_[sreg::kCarrierWait]) * kMicrosPerSecond;
    call_ = nullptr;
    return Step::kLineDone;
  }
  c.later = true;
  Dial(rest, c.now);
  return Step::kLineDone;
}

HayesModem::Step HayesModem::EchoCommand(CommandCursor& c) {
  return SwitchAt(c, &echo_) ? Step::kNext : Step::kError;
}

HayesModem::Step HayesModem::VerboseCommand(CommandCursor& c) {
  return SwitchAt(c, &verbose_) ? Step::kNext : Step::kError;
}

HayesModem::Step HayesModem::QuietCommand(CommandCursor& c) {
  return SwitchAt(c, &quiet_) ? Step::kNext : Step::kError;
}

HayesModem::Step HayesModem::ResultLevelCommand(CommandCursor& c) {
  int n = NumberAt(c);
  if (n > 4) return Step::kError;
  resultLevel_ = uint8_t(n);
  return Step::kNext;
}

HayesModem::Step HayesModem::HookCommand(CommandCursor& c) {
  int n = NumberAt(c);
  if (n > 1) return Step::kError;
  if (n == 0 && (link_ || call_ || mode_ != Mode::kCommand)) HangUp();
  return Step::kNext;
}

HayesModem::Step HayesModem::OnlineCommand(CommandCursor& c) {
  NumberAt(c);
  c.later = true;
  if (mode_ != Mode::kOnlineCommand || !link_) {
    Emit(kNoCarrier);
    return Step::kLineDone;
  }
  mode_ = Mode::kOnline;
  escapeCount_ = 0;
  lastDataAt_ = c.now;
  connectPending_ = true;
  return Step::kLineDone;
}

HayesModem::Step HayesModem::ResetCommand(CommandCursor& c) {
  NumberAt(c);
  HangUp();
  Defaults();
  return Step::kLineDone;
}

// Sn selects a register; "=v" sets it and "?" shows it.
HayesModem::Step HayesModem::RegisterCommand(CommandCursor& c) {
  bool present = false;
  int n = NumberAt(c, &present);
  if (present) {
    if (n >= sreg::kCount) return Step::kError;
    selectedRegister_ = n;
  }
  if (c.at < c.line.size() && c.line[c.at] == '=') {
    ++c.at;
    return WriteRegisterCommand(c);
  }
  if (c.at < c.line.size() && c.line[c.at] == '?') {
    ++c.at;
    return ReadRegisterCommand(c);
  }
  return present ? Step::kNext : Step::kError;
}

HayesModem::Step HayesModem::ReadRegisterCommand(CommandCursor&) {
  ShowRegister();
  return Step::kNext;
}

HayesModem::Step HayesModem::WriteRegisterCommand(CommandCursor& c) {
  int n = NumberAt(c);
  if (n > 255) return Step::kError;
  sreg_[selectedRegister_] = uint8_t(n);
  return Step::kNext;
}

// Three digits, as a Hayes modem shows a register.
void HayesModem::ShowRegister() {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%03u", unsigned(sreg_[selectedRegister_]));
  EmitText(buf);
}

HayesModem::Step HayesModem::IdentifyCommand(CommandCursor& c) {
  NumberAt(c);
  EmitText("Velkan virtual modem");
  return Step::kNext;
}

HayesModem::Step HayesModem::IgnoredCommand(CommandCursor& c) {
  NumberAt(c);
  return Step::kNext;
}

HayesModem::Step HayesModem::AmpersandCommand(CommandCursor& c) {
  if (c.at >= c.line.size()) return Step::kError;
  char k = char(std::toupper(uint8_t(c.line[c.at++])));
  int n = NumberAt(c);
  switch (k) {
    case 'C':
      if (n > 1) return Step::kError;
      dcdMode_ = uint8_t(n);
      return Step::kNext;
    case 'D':
      if (n > 3) return Step::kError;
      dtrMode_ = uint8_t(n);
      return Step::kNext;
    case 'F':
      HangUp();
      Defaults();
      return Step::kNext;
    case 'K':
    case 'Q':
    case 'S':
    case 'V':
    case 'W':
      return Step::kNext;
    default:
      return Step::kError;
  }
}

HayesModem::Step HayesModem::BackslashCommand(CommandCursor& c) {
  if (c.at >= c.line.size()) return Step::kError;
  char k = char(std::toupper(uint8_t(c.line[c.at++])));
  int n = NumberAt(c);
  if (k == 'V') {
    if (n > 1) return Step::kError;
    reliableSuffix_ = n == 1;
    return Step::kNext;
  }
  return k == 'N' || k == 'Q' ? Step::kNext : Step::kError;
}

// --- results ---

void HayesModem::EmitText(const std::string& text) {
  toPort_.push_back(char(sreg_[sreg::kLineEnd]));
  toPort_.push_back(char(sreg_[sreg::kLineFeed]));
  toPort_ += text;
  toPort_.push_back(char(sreg_[sreg::kLineEnd]));
  toPort_.push_back(char(sreg_[sreg::kLineFeed]));
}

// What X leaves of a result: lower levels know fewer of them.
void HayesModem::Emit(Result r) {
  if (quiet_) return;
  if ((r == kNoDialTone && resultLevel_ != 2 && resultLevel_ != 4) ||
      ((r == kBusy || r == kNoAnswer) && resultLevel_ < 3))
    r = kNoCarrier;
  if (verbose_) {
    EmitText(ResultText(r));
  } else {
    toPort_ += std::to_string(int(r));
    toPort_.push_back(char(sreg_[sreg::kLineEnd]));
  }
}

// The speed is the port's, as a modem with its port locked reports it.
void HayesModem::EmitConnect() {
  if (quiet_) return;
  bool withSpeed = resultLevel_ > 0 && baud_ != 0;
  if (verbose_) {
    std::string text = "CONNECT";
    if (withSpeed) text += " " + std::to_string(baud_);
    // A TCP connection is error-free.
    if (reliableSuffix_) text += "/REL";
    EmitText(text);
    return;
  }
  uint8_t code = kConnect;
  if (withSpeed)
    for (const auto& s : kSpeedCodes)
      if (s.speed == baud_) code = s.code;
  toPort_ += std::to_string(int(code));
  toPort_.push_back(char(sreg_[sreg::kLineEnd]));
}

}  // namespace pc
