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
  sreg_[2] = '+';
  sreg_[3] = 0x0D;
  sreg_[4] = 0x0A;
  sreg_[5] = 0x08;
  sreg_[6] = 2;
  sreg_[7] = 50;
  sreg_[8] = 2;
  sreg_[9] = 6;
  sreg_[10] = 14;
  sreg_[11] = 95;
  sreg_[12] = 50;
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
  if (n < max && mode_ == Mode::kOnline && link_ && !connectPending_)
    n += link_->Receive(buf + n, max - n, events ? events + n : nullptr);
  return n;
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
    sreg_[1] = 0;
  }
  if (callerWaiting_ && mode_ == Mode::kCommand) {
    if (now >= nextRingAt_) {
      ringOn_ = true;
      ringOffAt_ = now + kRingOn;
      nextRingAt_ = now + kRingPeriod;
      if (sreg_[1] < 255) ++sreg_[1];
      Emit(kRing);
      if (sreg_[0] > 0 && sreg_[1] >= sreg_[0] && DtrAllowsCalls()) Answer(now);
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
  bool escapeChar = sreg_[2] < 128 && c == sreg_[2];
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
  noCarrierAt_ = now + int64_t(sreg_[10]) * 100000;
}

// --- calls ---

void HayesModem::Answer(int64_t now) {
  if (callerWaiting_) {
    Connect(inner_.get(), now);
    return;
  }
  mode_ = Mode::kAnswering;
  waitUntil_ = now + int64_t(sreg_[7]) * kMicrosPerSecond;
}

void HayesModem::Connect(Line* link, int64_t now) {
  noCarrierAt_ = 0;
  link_ = link;
  link_->SetOutputs(true, rts_);
  mode_ = Mode::kOnline;
  callerWaiting_ = false;
  ringOn_ = false;
  sreg_[1] = 0;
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
  waitUntil_ = now + int64_t(sreg_[7]) * kMicrosPerSecond;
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
  if (c == sreg_[3]) {
    inLine_ = false;
    sawA_ = false;
    lastLine_ = line_;
    Execute(line_, now);
    return;
  }
  if (c == sreg_[5]) {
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
  size_t i = 0;
  while (i < line.size()) {
    char c = char(std::toupper(uint8_t(line[i++])));
    if (c == ' ') continue;
    int n = 0;
    bool hasNumber = false;
    auto number = [&]() {
      hasNumber = ReadNumber(line, i, n);
      return n;
    };
    switch (c) {
      case 'A':
        if (link_) return false;
        *later = true;
        Answer(now);
        return true;
      case 'D': {
        if (link_ || call_) return false;
        std::string rest = line.substr(i);
        while (!rest.empty() && rest.front() == ' ') rest.erase(0, 1);
        // A leading T or P is the tone or pulse modifier, never part of the number.
        if (!rest.empty() &&
            (std::toupper(uint8_t(rest[0])) == 'T' || std::toupper(uint8_t(rest[0])) == 'P'))
          rest.erase(0, 1);
        while (!rest.empty() && (rest.back() == ' ' || rest.back() == ';')) rest.pop_back();
        while (!rest.empty() && rest.front() == ' ') rest.erase(0, 1);
        *later = true;
        if (rest.empty()) {
          // Off hook in originate mode, waiting for a carrier that no one sends.
          mode_ = Mode::kDialling;
          waitUntil_ = now + int64_t(sreg_[7]) * kMicrosPerSecond;
          call_ = nullptr;
          return true;
        }
        Dial(rest, now);
        return true;
      }
      case 'E':
        echo_ = number() != 0;
        break;
      case 'V':
        verbose_ = number() != 0;
        break;
      case 'Q':
        quiet_ = number() != 0;
        break;
      case 'X':
        if (number() > 4) return false;
        resultLevel_ = uint8_t(n);
        break;
      case 'H':
        if (number() > 1) return false;
        if (n == 0 && (link_ || call_ || mode_ != Mode::kCommand)) HangUp();
        break;
      case 'O':
        number();
        if (mode_ != Mode::kOnlineCommand || !link_) {
          *later = true;
          Emit(kNoCarrier);
          return true;
        }
        mode_ = Mode::kOnline;
        escapeCount_ = 0;
        lastDataAt_ = now;
        *later = true;
        connectPending_ = true;
        return true;
      case 'Z':
        number();
        HangUp();
        Defaults();
        return true;
      case 'S': {
        number();
        if (hasNumber) {
          if (n >= int(sizeof sreg_)) return false;
          selectedRegister_ = n;
        }
        if (i < line.size() && line[i] == '=') {
          ++i;
          number();
          if (n > 255) return false;
          sreg_[selectedRegister_] = uint8_t(n);
        } else if (i < line.size() && line[i] == '?') {
          ++i;
          char buf[8];
          std::snprintf(buf, sizeof buf, "%03u", unsigned(sreg_[selectedRegister_]));
          EmitText(buf);
        } else if (!hasNumber) {
          return false;
        }
        break;
      }
      case '?':
        EmitText(std::to_string(sreg_[selectedRegister_]));
        break;
      case '=':
        number();
        if (n > 255) return false;
        sreg_[selectedRegister_] = uint8_t(n);
        break;
      case 'I':
        number();
        EmitText("Velkan virtual modem");
        break;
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
        number();
        break;
      case '&': {
        if (i >= line.size()) return false;
        char k = char(std::toupper(uint8_t(line[i++])));
        number();
        switch (k) {
          case 'C':
            if (n > 1) return false;
            dcdMode_ = uint8_t(n);
            break;
          case 'D':
            if (n > 3) return false;
            dtrMode_ = uint8_t(n);
            break;
          case 'F':
            HangUp();
            Defaults();
            break;
          case 'K':
          case 'Q':
          case 'S':
          case 'V':
          case 'W':
            break;
          default:
            return false;
        }
        break;
      }
      case '\\': {
        if (i >= line.size()) return false;
        char k = char(std::toupper(uint8_t(line[i++])));
        number();
        if (k == 'V') {
          if (n > 1) return false;
          reliableSuffix_ = n == 1;
        } else if (k != 'N' && k != 'Q') {
          return false;
        }
        break;
      }
      default:
        return false;
    }
  }
  return true;
}

// --- results ---

void HayesModem::EmitText(const std::string& text) {
  toPort_.push_back(char(sreg_[3]));
  toPort_.push_back(char(sreg_[4]));
  toPort_ += text;
  toPort_.push_back(char(sreg_[3]));
  toPort_.push_back(char(sreg_[4]));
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
    toPort_.push_back(char(sreg_[3]));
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
  toPort_.push_back(char(sreg_[3]));
}

}  // namespace pc
