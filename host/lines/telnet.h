// Telnet on a line: the codec that takes negotiation out of what comes in and doubles
// IAC in what goes out, and the filter that wraps a host line with it.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "pc/line.h"

namespace host {

namespace telnet {
constexpr uint8_t kSe = 240, kNop = 241, kSb = 250, kWill = 251, kWont = 252, kDo = 253,
                  kDont = 254, kIac = 255;
constexpr uint8_t kBinary = 0, kEcho = 1, kSuppressGoAhead = 3;
}  // namespace telnet

// Which options a side lets itself (do: the peer asks us with DO) or the peer (will: the
// peer offers with WILL) enable; everything else is refused.
struct TelnetPolicy {
  std::array<bool, 256> acceptDo{};
  std::array<bool, 256> acceptWill{};
  // Fold CR NUL and CR LF from the peer into CR (a server taking keys).
  bool foldCr = false;

  // The door's side: WILL ECHO (the client stops echoing locally), SGA and BINARY both
  // ways; CR as the caller's Enter.
  static TelnetPolicy Server();
  // A minimal client: lets the server echo, SGA and BINARY both ways; never echoes itself.
  static TelnetPolicy Client();
};

// Keeps the option states and the parser's state across reads, so a command split over
// two reads is still recognised. Replies to negotiation collect in Replies().
class TelnetCodec {
 public:
  explicit TelnetCodec(const TelnetPolicy& policy);

  // Back to the start of a connection: all options off, nothing pending.
  void Reset();
  // Offers an option of ours (WILL) or asks the peer for one (DO); remembered so the
  // answer is taken as an acknowledgement and not answered again.
  void OfferWill(uint8_t option);
  void AskDo(uint8_t option);

  // Takes n bytes off the wire and writes the data they carry to out (at most n bytes).
  // inEvents/outEvents, when given, carry the line events of each byte along.
  size_t Decode(const uint8_t* in, size_t n, uint8_t* out, const uint8_t* inEvents = nullptr,
                uint8_t* outEvents = nullptr);
  // Appends data to wire with IAC doubled.
  static void Encode(const uint8_t* data, size_t n, std::string* wire);

  // Negotiation bytes waiting to be sent to the peer.
  std::string& Replies() { return replies_; }
  size_t RepliesWaiting() const { return replies_.size(); }
  bool LocalEnabled(uint8_t option) const { return us_[option] == kOn; }
  bool RemoteEnabled(uint8_t option) const { return him_[option] == kOn; }

 private:
  enum OptionState : uint8_t { kOff, kOn, kWantOn };
  enum ParseState : uint8_t { kData, kIacSeen, kOptionVerb, kSubneg, kSubnegIac };
  void Negotiate(uint8_t verb, uint8_t option);
  void Send(uint8_t verb, uint8_t option);

  TelnetPolicy policy_;
  std::array<OptionState, 256> us_{};
  std::array<OptionState, 256> him_{};
  ParseState state_ = kData;
  uint8_t verb_ = 0;
  bool afterCr_ = false;
  std::string replies_;
  // Where in replies_ (plus one) the answer owed for an option waits: our side's
  // answers (WILL/WONT) first, the peer's (DO/DONT) after; 0 for none.
  std::array<uint16_t, 512> owedAt_{};
};

// A host line with telnet around it. Offers the door's options each time the inner
// line's carrier comes up and starts afresh when it drops.
class TelnetLine : public pc::Line {
 public:
  explicit TelnetLine(std::unique_ptr<pc::Line> inner);

  size_t Receive(uint8_t* buf, size_t max, uint8_t* events) override;
  size_t Transmit(const uint8_t* buf, size_t len) override;
  void SetSettings(const pc::LineSettings& s) override { inner_->SetSettings(s); }
  void SetOutputs(bool dtr, bool rts) override { inner_->SetOutputs(dtr, rts); }
  pc::ModemInputs Inputs() override;
  void SetBreak(bool on) override { inner_->SetBreak(on); }
  void Pump() override;
  bool MayHaveInput() override { return inner_->MayHaveInput(); }
  bool InputFollowsOutput() override { return inner_->InputFollowsOutput(); }
  void AwaitCaller() override { inner_->AwaitCaller(); }

  pc::Line* Inner() { return inner_.get(); }
  const TelnetCodec& Codec() const { return codec_; }
  // Bytes waiting for the inner line to take them: encoded data and owed answers.
  size_t HeldForThePeer() const { return pending_.size() + codec_.RepliesWaiting(); }

 private:
  void CheckCarrier();
  // Pushes pending wire bytes; true when nothing is left.
  bool Flush();

  std::unique_ptr<pc::Line> inner_;
  TelnetCodec codec_;
  bool carrier_ = false;
  std::string pending_;  // encoded bytes the inner line has not taken yet
};

}  // namespace host
