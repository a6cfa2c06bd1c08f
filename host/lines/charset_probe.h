// ,auto: the caller's terminal asked which character set it shows, before the door
// starts: through telnet CHARSET when the client takes part, else by the cursor's
// advance over one two-byte UTF-8 character.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "host/lines/utf8_line.h"
#include "pc/line.h"

namespace host {

class TelnetLine;

// What an ESC [ row ; col R in text says, and where it stands; false when text holds
// none (yet).
bool FindCursorReport(const std::string& text, size_t* at, size_t* length, int* column);

class AutoCharsetLine : public pc::Line {
 public:
  // inner: the host line, with telnet around it or not.
  explicit AutoCharsetLine(std::unique_ptr<pc::Line> inner);

  size_t Receive(uint8_t* buf, size_t max, uint8_t* events) override;
  size_t Swallowed() const override { return swallowed_; }
  size_t Transmit(const uint8_t* buf, size_t len) override;
  void SetSettings(const pc::LineSettings& s) override { Plain()->SetSettings(s); }
  void SetOutputs(bool dtr, bool rts) override { Plain()->SetOutputs(dtr, rts); }
  pc::ModemInputs Inputs() override { return Plain()->Inputs(); }
  void SetBreak(bool on) override { Plain()->SetBreak(on); }
  void Pump() override { Current()->Pump(); }
  bool MayHaveInput() override;
  void WatchInput(bool watch) override { Plain()->WatchInput(watch); }
  bool InputFollowsOutput() override { return Plain()->InputFollowsOutput(); }
  void AwaitCaller() override { Plain()->AwaitCaller(); }

  // Asks the caller's terminal, once, waiting at most waitMs (none: by where the caller
  // is, longer for a caller far away). Returns what was found and how, for the log;
  // empty when there was no caller to ask. Keys typed meanwhile are kept for the door.
  std::string Probe(int waitMs = -1);

  bool Utf8() const { return utf8On_; }
  // The line under the conversion: the telnet filter or the host line.
  pc::Line* Inner() { return utf8_->Inner(); }

 private:
  pc::Line* Plain() { return utf8_->Inner(); }
  pc::Line* Current() { return utf8On_ ? static_cast<pc::Line*>(utf8_.get()) : Plain(); }
  // Sends all of text now, as far as the line takes it within the deadline.
  void SendNow(const std::string& text, int64_t deadlineMs);
  // Takes what has arrived into held_, waiting up to waitMs for it.
  void TakeInput(int waitMs);

  std::unique_ptr<Utf8Line> utf8_;
  TelnetLine* telnet_ = nullptr;
  bool probed_ = false;
  bool utf8On_ = false;
  // Input waits for the door's first output (its port is open by then: a UART taking
  // bytes before that would lose them to the driver's reset), or a while at most.
  bool doorSpoke_ = false;
  int64_t inputFreeAtMs_ = 0;
  bool InputHeld();
  std::string held_;  // the caller's bytes that came during the probe, for the door
  size_t swallowed_ = 0;
  // The terminal did not answer in time: its answer may still come, with a line-mode
  // client's first line, and is taken out of the keys then.
  bool lateAnswerDue_ = false;
  int64_t partialSinceMs_ = 0;
  // Takes what came into held_ and any late answer out of it; how much of held_ the door
  // may have now.
  size_t TakeLateAnswer();
};

}  // namespace host
