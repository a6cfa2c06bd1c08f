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
constexpr uint8_t kBinary = 0, kEcho = 1, kSuppressGoAhead = 3, kTerminalType = 24,
                  kWindowSize = 31, kCharset = 42;
// Terminal type and character set subnegotiation commands.
constexpr uint8_t kTtypeIs = 0, kTtypeSend = 1;
constexpr uint8_t kCharsetRequest = 1, kCharsetAccepted = 2, kCharsetRejected = 3;
}  // namespace telnet

// A character set both ends agreed on through CHARSET.
enum class AgreedCharset : uint8_t { kNone, kUtf8, kCp437 };

// Which options a side lets itself (do: the peer asks us with DO) or the peer (will: the
// peer offers with WILL) enable; everything else is refused.
struct TelnetPolicy {
  std::array<bool, 256> acceptDo{};
  std::array<bool, 256> acceptWill{};
  // Fold CR NUL and CR LF from the peer into CR (a server taking keys).
  bool foldCr = false;
  // Learn the caller's terminal: its type, its window and its character set, which a
  // client may offer (WILL CHARSET) or be asked for.
  bool learnTerminal = false;

  // The door's side: WILL ECHO (the client stops echoing locally), SGA and BINARY both
  // ways; CR as the caller's Enter. learn: also TTYPE, NAWS and CHARSET.
  static TelnetPolicy Server(bool learn = false);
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

  // What the peer told about its terminal; empty or 0 until it did.
  const std::string& TerminalType() const { return terminalType_; }
  int WindowColumns() const { return columns_; }
  int WindowRows() const { return rows_; }
  AgreedCharset Charset() const { return charset_; }
  // Whether an answer we asked for is still due: an option we offered or asked for, a
  // terminal type, a window size or a character set the peer agreed to tell.
  bool AwaitingAnswers() const;

 private:
  enum OptionState : uint8_t { kOff, kOn, kWantOn };
  enum ParseState : uint8_t { kData, kIacSeen, kOptionVerb, kSubneg, kSubnegIac };
  void Negotiate(uint8_t verb, uint8_t option);
  void Send(uint8_t verb, uint8_t option);
  // An option that has just come on in either direction.
  void Enabled(bool peerSide, uint8_t option);
  void Subnegotiation();
  // Appends IAC SB option body IAC SE; false (nothing sent) once enough waits unread.
  bool SendSubnegotiation(uint8_t option, const std::string& body);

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
  // The subnegotiation being read (a longer one is cut: nothing we read needs more).
  std::string subneg_;
  std::string terminalType_;
  int columns_ = 0, rows_ = 0;
  AgreedCharset charset_ = AgreedCharset::kNone;
  bool charsetRequested_ = false;  // our REQUEST is out
  bool charsetAnswered_ = false;   // a REQUEST or its answer came
  bool ttypeAsked_ = false;
};

// A host line with telnet around it. Offers the door's options each time the inner
// line's carrier comes up and starts afresh when it drops.
class TelnetLine : public pc::Line {
 public:
  // learn: the caller's terminal is asked about too (TTYPE, NAWS, CHARSET).
  explicit TelnetLine(std::unique_ptr<pc::Line> inner, bool learn = false);

  size_t Receive(uint8_t* buf, size_t max, uint8_t* events) override;
  size_t Swallowed() const override { return swallowed_; }
  size_t Transmit(const uint8_t* buf, size_t len) override;
  void SetSettings(const pc::LineSettings& s) override { inner_->SetSettings(s); }
  void SetOutputs(bool dtr, bool rts) override { inner_->SetOutputs(dtr, rts); }
  pc::ModemInputs Inputs() override;
  void SetBreak(bool on) override { inner_->SetBreak(on); }
  void Pump() override;
  bool MayHaveInput() override { return inner_->MayHaveInput(); }
  void WatchInput(bool watch) override { inner_->WatchInput(watch); }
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
  bool learn_;
  bool carrier_ = false;
  size_t swallowed_ = 0;
  std::string pending_;  // encoded bytes the inner line has not taken yet
};

}  // namespace host
