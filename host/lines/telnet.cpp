#include "host/lines/telnet.h"

#include <algorithm>
#include <cctype>

namespace host {

using namespace telnet;

namespace {

// The longest subnegotiation kept: a terminal's name, a window, a list of character sets.
constexpr size_t kMaxSubnegotiation = 256;
// Subnegotiation answers stop while this much waits unread, so a peer that never reads
// cannot make them grow.
constexpr size_t kMaxRepliesForSubnegotiation = 512;

AgreedCharset CharsetNamed(std::string name) {
  for (char& c : name) c = char(std::toupper(static_cast<unsigned char>(c)));
  if (name == "UTF-8" || name == "UTF8") return AgreedCharset::kUtf8;
  if (name == "IBM437" || name == "CP437" || name == "IBM-437" || name == "437")
    return AgreedCharset::kCp437;
  return AgreedCharset::kNone;
}

}  // namespace

TelnetPolicy TelnetPolicy::Server(bool learn) {
  TelnetPolicy p;
  p.acceptDo[kEcho] = p.acceptDo[kSuppressGoAhead] = p.acceptDo[kBinary] = true;
  p.acceptWill[kSuppressGoAhead] = p.acceptWill[kBinary] = true;
  p.foldCr = true;
  if (learn) {
    p.learnTerminal = true;
    p.acceptWill[kTerminalType] = p.acceptWill[kWindowSize] = true;
    p.acceptWill[kCharset] = p.acceptDo[kCharset] = true;
  }
  return p;
}

TelnetPolicy TelnetPolicy::Client() {
  TelnetPolicy p;
  p.acceptDo[kSuppressGoAhead] = p.acceptDo[kBinary] = true;
  p.acceptWill[kEcho] = p.acceptWill[kSuppressGoAhead] = p.acceptWill[kBinary] = true;
  return p;
}

TelnetCodec::TelnetCodec(const TelnetPolicy& policy) : policy_(policy) {}

void TelnetCodec::Reset() {
  us_.fill(kOff);
  him_.fill(kOff);
  state_ = kData;
  afterCr_ = false;
  replies_.clear();
  owedAt_.fill(0);
  subneg_.clear();
  terminalType_.clear();
  columns_ = rows_ = 0;
  charset_ = AgreedCharset::kNone;
  charsetRequested_ = charsetAnswered_ = ttypeAsked_ = false;
}

void TelnetCodec::OfferWill(uint8_t option) {
  if (us_[option] != kOff) return;
  us_[option] = kWantOn;
  Send(kWill, option);
}

void TelnetCodec::AskDo(uint8_t option) {
  if (him_[option] != kOff) return;
  him_[option] = kWantOn;
  Send(kDo, option);
}

// A peer that never reads could otherwise make the answers grow without end: at most
// one answer per option and side waits, and a newer one takes the older one's place.
void TelnetCodec::Send(uint8_t verb, uint8_t option) {
  if (replies_.empty()) owedAt_.fill(0);  // all that was owed has been taken
  size_t side = (verb == kDo || verb == kDont) ? 256 : 0;
  uint16_t& at = owedAt_[side + option];
  if (at != 0) {
    replies_[at] = char(verb);  // at - 1 is its IAC
    return;
  }
  at = uint16_t(replies_.size() + 1);
  replies_.push_back(char(kIac));
  replies_.push_back(char(verb));
  replies_.push_back(char(option));
}

// Answers only what changes an option's state, so two sides can never bounce the same
// request back and forth.
void TelnetCodec::Negotiate(uint8_t verb, uint8_t option) {
  bool peerSide = verb == kWill || verb == kWont;
  OptionState& st = peerSide ? him_[option] : us_[option];
  bool wantsOn = verb == kWill || verb == kDo;
  uint8_t yes = peerSide ? kDo : kWill;
  uint8_t no = peerSide ? kDont : kWont;
  bool acceptable = peerSide ? policy_.acceptWill[option] : policy_.acceptDo[option];
  if (wantsOn) {
    if (st == kOn) return;
    if (st == kWantOn) {
      st = kOn;  // the answer to our own request
      Enabled(peerSide, option);
      return;
    }
    if (acceptable) {
      st = kOn;
      Send(yes, option);
      Enabled(peerSide, option);
    } else {
      Send(no, option);
    }
  } else {
    if (st == kOn) {
      st = kOff;
      Send(no, option);
    } else {
      st = kOff;  // refused our request, or already off
    }
  }
}

void TelnetCodec::Enabled(bool peerSide, uint8_t option) {
  if (!policy_.learnTerminal) return;
  if (peerSide && option == kTerminalType && !ttypeAsked_) {
    ttypeAsked_ = true;
    SendSubnegotiation(kTerminalType, std::string(1, char(kTtypeSend)));
  }
  // Allowed to ask: unless the peer offered to ask us itself, we ask it to choose.
  if (!peerSide && option == kCharset && him_[kCharset] != kOn && !charsetRequested_ &&
      !charsetAnswered_) {
    charsetRequested_ = true;
    SendSubnegotiation(kCharset, std::string(1, char(kCharsetRequest)) + ";UTF-8;IBM437");
  }
}

bool TelnetCodec::AwaitingAnswers() const {
  for (int o = 0; o < 256; ++o)
    if (us_[size_t(o)] == kWantOn || him_[size_t(o)] == kWantOn) return true;
  if (!policy_.learnTerminal) return false;
  if (him_[kTerminalType] == kOn && terminalType_.empty()) return true;
  if (him_[kWindowSize] == kOn && columns_ == 0) return true;
  return (us_[kCharset] == kOn || him_[kCharset] == kOn) && !charsetAnswered_;
}

bool TelnetCodec::SendSubnegotiation(uint8_t option, const std::string& body) {
  if (replies_.size() > kMaxRepliesForSubnegotiation) return false;
  replies_ += std::string{char(kIac), char(kSb), char(option)};
  Encode(reinterpret_cast<const uint8_t*>(body.data()), body.size(), &replies_);
  replies_ += std::string{char(kIac), char(kSe)};
  return true;
}

void TelnetCodec::Subnegotiation() {
  if (!policy_.learnTerminal || subneg_.size() < 2) return;
  uint8_t option = uint8_t(subneg_[0]), command = uint8_t(subneg_[1]);
  std::string body = subneg_.substr(2);
  if (option == kTerminalType && command == kTtypeIs) {
    terminalType_.clear();
    for (char c : body)
      if (c > ' ' && c < 0x7F && terminalType_.size() < 40) terminalType_.push_back(c);
    if (terminalType_.empty()) terminalType_ = "?";
  } else if (option == kWindowSize && subneg_.size() >= 5) {
    auto at = [&](size_t i) { return int(uint8_t(subneg_[i])); };
    columns_ = at(1) * 256 + at(2);
    rows_ = at(3) * 256 + at(4);
  } else if (option == kCharset && command == kCharsetRequest) {
    // "[TTABLE]" and a version byte may come first; then a separator, then names.
    if (body.compare(0, 8, "[TTABLE]") == 0) body.erase(0, body.size() < 9 ? body.size() : 9);
    charsetAnswered_ = true;
    if (body.empty()) return;
    char separator = body[0];
    size_t at = 1;
    while (at <= body.size()) {
      size_t end = body.find(separator, at);
      if (end == std::string::npos) end = body.size();
      std::string name = body.substr(at, end - at);
      if (AgreedCharset c = CharsetNamed(name); c != AgreedCharset::kNone) {
        charset_ = c;
        SendSubnegotiation(kCharset, std::string(1, char(kCharsetAccepted)) + name);
        return;
      }
      at = end + 1;
    }
    SendSubnegotiation(kCharset, std::string(1, char(kCharsetRejected)));
  } else if (option == kCharset && command == kCharsetAccepted) {
    charsetAnswered_ = true;
    charset_ = CharsetNamed(body);
  } else if (option == kCharset && command == kCharsetRejected) {
    charsetAnswered_ = true;
  } else if (option == kCharset && command == 4) {  // TTABLE-IS: we take no tables
    SendSubnegotiation(kCharset, std::string(1, char(5)));
  }
}

size_t TelnetCodec::Decode(const uint8_t* in, size_t n, uint8_t* out, const uint8_t* inEvents,
                           uint8_t* outEvents) {
  size_t o = 0;
  for (size_t i = 0; i < n; ++i) {
    uint8_t b = in[i];
    switch (state_) {
      case kData:
        if (b == kIac) {
          state_ = kIacSeen;
          break;
        }
        if (policy_.foldCr && afterCr_ && (b == 0 || b == '\n')) {
          afterCr_ = false;
          break;
        }
        afterCr_ = b == '\r';
        if (outEvents) outEvents[o] = inEvents ? inEvents[i] : 0;
        out[o++] = b;
        break;
      case kIacSeen:
        if (b == kIac) {
          state_ = kData;
          afterCr_ = false;
          if (outEvents) outEvents[o] = inEvents ? inEvents[i] : 0;
          out[o++] = b;
        } else if (b == kWill || b == kWont || b == kDo || b == kDont) {
          verb_ = b;
          state_ = kOptionVerb;
        } else if (b == kSb) {
          state_ = kSubneg;
          subneg_.clear();
        } else {
          state_ = kData;  // NOP, GA, AYT and the like carry nothing for the door
        }
        break;
      case kOptionVerb:
        state_ = kData;
        Negotiate(verb_, b);
        break;
      case kSubneg:
        if (b == kIac) {
          state_ = kSubnegIac;
        } else if (subneg_.size() < kMaxSubnegotiation) {
          subneg_.push_back(char(b));
        }
        break;
      case kSubnegIac:
        if (b == kSe) {
          state_ = kData;
          Subnegotiation();
        } else {
          if (b == kIac && subneg_.size() < kMaxSubnegotiation) subneg_.push_back(char(b));
          state_ = kSubneg;
        }
        break;
    }
  }
  return o;
}

void TelnetCodec::Encode(const uint8_t* data, size_t n, std::string* wire) {
  for (size_t i = 0; i < n; ++i) {
    wire->push_back(char(data[i]));
    if (data[i] == kIac) wire->push_back(char(kIac));
  }
}

// --- TelnetLine ---

namespace {
// Source bytes taken per Transmit: bounds what the filter holds beyond the kernel.
constexpr size_t kChunk = 512;
}  // namespace

TelnetLine::TelnetLine(std::unique_ptr<pc::Line> inner, bool learn)
    : inner_(std::move(inner)), codec_(TelnetPolicy::Server(learn)), learn_(learn) {
  codec_.Reset();
  CheckCarrier();
}

void TelnetLine::CheckCarrier() {
  bool dcd = inner_->Inputs().dcd;
  if (dcd && !carrier_) {
    codec_.Reset();
    pending_.clear();
    codec_.OfferWill(kEcho);
    codec_.OfferWill(kSuppressGoAhead);
    codec_.AskDo(kSuppressGoAhead);
    codec_.OfferWill(kBinary);
    codec_.AskDo(kBinary);
    if (learn_) {
      codec_.AskDo(kTerminalType);
      codec_.AskDo(kWindowSize);
      codec_.OfferWill(kCharset);
    }
  } else if (!dcd && carrier_) {
    codec_.Reset();
    pending_.clear();
  }
  carrier_ = dcd;
}

bool TelnetLine::Flush() {
  // Replies queue behind data already encoded, so an IAC pair is never split; they stay
  // with the codec, bounded, until what is ahead of them has gone.
  for (;;) {
    while (!pending_.empty()) {
      size_t n =
          inner_->Transmit(reinterpret_cast<const uint8_t*>(pending_.data()), pending_.size());
      if (n == 0) return false;
      pending_.erase(0, n);
    }
    if (codec_.Replies().empty()) return true;
    pending_.swap(codec_.Replies());
  }
}

void TelnetLine::Pump() {
  inner_->Pump();
  CheckCarrier();
  Flush();
}

size_t TelnetLine::Receive(uint8_t* buf, size_t max, uint8_t* events) {
  CheckCarrier();
  // One read however little data it carries: a caller sending nothing but commands
  // must not keep the machine from its other work.
  size_t n = inner_->Receive(buf, max, events);
  size_t got = codec_.Decode(buf, n, buf, events, events);
  swallowed_ = inner_->Swallowed() + (n - got);
  Flush();
  return got;
}

size_t TelnetLine::Transmit(const uint8_t* buf, size_t len) {
  CheckCarrier();
  if (!Flush()) return 0;
  size_t take = std::min(len, kChunk);
  TelnetCodec::Encode(buf, take, &pending_);
  Flush();
  return take;
}

pc::ModemInputs TelnetLine::Inputs() {
  CheckCarrier();
  return inner_->Inputs();
}

}  // namespace host
