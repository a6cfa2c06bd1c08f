#include "host/lines/telnet.h"

#include <algorithm>

namespace host {

using namespace telnet;

TelnetPolicy TelnetPolicy::Server() {
  TelnetPolicy p;
  p.acceptDo[kEcho] = p.acceptDo[kSuppressGoAhead] = p.acceptDo[kBinary] = true;
  p.acceptWill[kSuppressGoAhead] = p.acceptWill[kBinary] = true;
  p.foldCr = true;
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
      return;
    }
    if (acceptable) {
      st = kOn;
      Send(yes, option);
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
        } else {
          state_ = kData;  // NOP, GA, AYT and the like carry nothing for the door
        }
        break;
      case kOptionVerb:
        state_ = kData;
        Negotiate(verb_, b);
        break;
      case kSubneg:
        if (b == kIac) state_ = kSubnegIac;
        break;
      case kSubnegIac:
        state_ = b == kSe ? kData : kSubneg;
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

TelnetLine::TelnetLine(std::unique_ptr<pc::Line> inner)
    : inner_(std::move(inner)), codec_(TelnetPolicy::Server()) {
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
  size_t got = 0;
  // Negotiation can swallow a whole read; keep going while the inner line has bytes.
  while (got == 0) {
    size_t n = inner_->Receive(buf, max, events);
    if (n == 0) break;
    got = codec_.Decode(buf, n, buf, events, events);
  }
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
