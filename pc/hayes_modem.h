// A Hayes-compatible modem between a COM port and a line: command mode with the AT
// commands, result codes in words or numbers, RING and the RI line when a caller comes
// in on the line behind it, answering, dialling out through the host, the "+++" escape
// with its guard times, and DTR and DCD as &D and &C set them.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "pc/line.h"

namespace pc {

// The S-registers the modem acts on.
namespace sreg {
constexpr int kAutoAnswerRings = 0;  // answer at this ring; 0 never
constexpr int kRingCount = 1;
constexpr int kEscapeChar = 2;  // 128 and above: no escape
constexpr int kLineEnd = 3;     // ends a command line and a result
constexpr int kLineFeed = 4;
constexpr int kBackspace = 5;
constexpr int kDialToneWait = 6;       // seconds
constexpr int kCarrierWait = 7;        // seconds an answer or a call may take
constexpr int kCommaPause = 8;         // seconds
constexpr int kCarrierDetect = 9;      // tenths
constexpr int kCarrierLossDelay = 10;  // tenths before NO CARRIER is said
constexpr int kToneDuration = 11;      // milliseconds
constexpr int kGuardTime = 12;         // fiftieths of a second around the escape
constexpr int kCount = 32;
}  // namespace sreg

enum class CallProgress : uint8_t { kDialling, kConnected, kBusy, kNoAnswer, kNoDialTone };

// A call the modem places. The host makes the connection; once it is up the call's
// line carries the data.
class OutgoingCall {
 public:
  virtual ~OutgoingCall() = default;
  virtual void Pump() = 0;
  virtual CallProgress Progress() = 0;
  // The connection; only meaningful once Progress() is kConnected.
  virtual Line* Connection() = 0;
};

// Places calls for the modem's ATD.
class Dialer {
 public:
  virtual ~Dialer() = default;
  // nullptr when no call can be placed at all (NO DIALTONE); a number nobody has
  // gives a call whose progress says so.
  virtual std::unique_ptr<OutgoingCall> Dial(const std::string& number) = 0;
};

class HayesModem : public Line {
 public:
  // dialer may be null: ATD then finds no dial tone.
  HayesModem(std::unique_ptr<Line> inner, Dialer* dialer);
  ~HayesModem() override;

  size_t Receive(uint8_t* buf, size_t max, uint8_t* events) override;
  size_t Swallowed() const override { return swallowed_; }
  size_t Transmit(const uint8_t* buf, size_t len) override;
  void SetSettings(const LineSettings& s) override;
  void SetOutputs(bool dtr, bool rts) override;
  ModemInputs Inputs() override;
  void SetBreak(bool on) override;
  void Pump() override;
  bool MayHaveInput() override;
  void WatchInput(bool watch) override;

  Line* Inner() { return inner_.get(); }
  // Whether a connection is up, and whether the modem is taking commands.
  bool Connected() const { return link_ != nullptr; }
  bool InCommandMode() const { return mode_ != Mode::kOnline; }
  uint8_t Register(int n) const { return sreg_[n]; }

 private:
  size_t swallowed_ = 0;
  enum class Mode : uint8_t { kCommand, kAnswering, kDialling, kOnline, kOnlineCommand };
  enum Result : uint8_t {
    kOk = 0,
    kConnect = 1,
    kRing = 2,
    kNoCarrier = 3,
    kError = 4,
    kNoDialTone = 6,
    kBusy = 7,
    kNoAnswer = 8,
  };

  // Where the command line being run stands.
  struct CommandCursor {
    const std::string& line;
    size_t at;
    int64_t now;
    bool later;  // the answer comes later (A, D, O): no OK now
  };
  // What a command does to the rest of its line.
  enum class Step : uint8_t { kNext, kLineDone, kError };
  using Handler = Step (HayesModem::*)(CommandCursor& c);

  void Defaults();
  void CommandChar(uint8_t c, int64_t now);
  void Execute(const std::string& line, int64_t now);
  // Runs the commands of one line; false ends it with ERROR. Commands that answer
  // later (A, D, O) set *later.
  bool RunCommands(const std::string& line, int64_t now, bool* later);
  static Handler HandlerOf(char letter);
  Step AnswerCommand(CommandCursor& c);
  Step DialCommand(CommandCursor& c);
  Step EchoCommand(CommandCursor& c);
  Step VerboseCommand(CommandCursor& c);
  Step QuietCommand(CommandCursor& c);
  Step ResultLevelCommand(CommandCursor& c);
  Step HookCommand(CommandCursor& c);
  Step OnlineCommand(CommandCursor& c);
  Step ResetCommand(CommandCursor& c);
  Step RegisterCommand(CommandCursor& c);
  Step ReadRegisterCommand(CommandCursor& c);
  Step WriteRegisterCommand(CommandCursor& c);
  Step IdentifyCommand(CommandCursor& c);
  Step IgnoredCommand(CommandCursor& c);
  Step AmpersandCommand(CommandCursor& c);
  Step BackslashCommand(CommandCursor& c);
  // The number after a command (0 when there is none), and whether there was one.
  int NumberAt(CommandCursor& c, bool* present = nullptr);
  // A switch that is 0 or 1; false for any other value.
  bool SwitchAt(CommandCursor& c, bool* on);
  void ShowRegister();
  void Emit(Result r);
  void EmitText(const std::string& text);
  void EmitConnect();
  void Answer(int64_t now);
  void Connect(Line* link, int64_t now);
  void Dial(const std::string& number, int64_t now);
  void HangUp();
  void LinkLost(int64_t now);
  void DataChar(uint8_t c, int64_t now);
  int64_t GuardMicros() const { return int64_t(sreg_[sreg::kGuardTime]) * 20000; }
  bool DtrAllowsCalls() const { return dtr_ || dtrMode_ == 0; }

  std::unique_ptr<Line> inner_;
  Dialer* dialer_;
  std::unique_ptr<OutgoingCall> call_;
  Line* link_ = nullptr;  // the connection in use: inner_ or the call's
  Mode mode_ = Mode::kCommand;
  // A dial string that ended in ';': back to command mode once the call is placed.
  bool dialToCommand_ = false;

  // Settings (Z and &F put them back).
  bool echo_ = true, verbose_ = true, quiet_ = false;
  uint8_t resultLevel_ = 4;      // X
  uint8_t dcdMode_ = 1;          // &C
  uint8_t dtrMode_ = 2;          // &D
  bool reliableSuffix_ = false;  // \V
  uint8_t sreg_[sreg::kCount] = {};
  int selectedRegister_ = 0;

  // The command line being typed.
  bool sawA_ = false, inLine_ = false;
  std::string line_, lastLine_;

  // The port's side.
  bool dtr_ = false, rts_ = false;
  uint32_t baud_ = 0;
  std::string toPort_;
  size_t toPortHead_ = 0;

  // A caller on the inner line that has not been answered.
  bool callerWaiting_ = false;
  bool ringOn_ = false;
  int64_t nextRingAt_ = 0, ringOffAt_ = 0;

  bool connectPending_ = false;  // CONNECT goes out at the next pump
  int64_t noCarrierAt_ = 0;      // when a lost carrier is reported; 0 for none
  int64_t waitUntil_ = 0;        // answering or dialling gives up then
  int64_t lastDataAt_ = 0;
  int escapeCount_ = 0;
  int64_t escapeAt_ = 0;  // when three escape characters become the escape
};

}  // namespace pc
